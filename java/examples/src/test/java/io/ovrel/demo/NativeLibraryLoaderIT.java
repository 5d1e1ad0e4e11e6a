package io.ovrel.demo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import io.ovrel.test.BuildLayout;
import io.ovrel.test.ChildJvm;
import io.ovrel.test.Platform;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.LinkOption;
import java.nio.file.Paths;
import java.nio.file.attribute.BasicFileAttributeView;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.jar.Attributes;
import java.util.jar.JarEntry;
import java.util.jar.JarOutputStream;
import java.util.jar.Manifest;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The framework's loader in fresh JVMs without an explicit library path (the
 * {@link Demo} in info mode as main class): the library comes from a native jar on the
 * class path, is extracted into a private directory under the work directory, loaded
 * and removed; failures end in one message that lists what was tried.
 */
class NativeLibraryLoaderIT {
    private static final String BASE = "ovrel_transport_native_kqueue";
    private static final String WORKDIR = "io.ovrel.native.workdir";
    private static final Pattern EXTRACTED = Pattern.compile(
            "^library=resource META-INF/native/(\\S+) \\(extracted to (\\S+), then removed\\)$", Pattern.MULTILINE);

    @TempDir
    Path tempDir;

    /** The resource name for this platform, with the given file-name prefix ("" or "app_shaded_"). */
    private static String resourceName(String prefix) {
        return "lib" + prefix + BASE + "_" + Platform.pick("linux_x86_64.so", "x86_64.so");
    }

    /** A native jar as scripts/package.sh builds it, holding the built library under {@code name}. */
    private Path nativeJar(String name) throws IOException {
        Path jar = tempDir.resolve("native-" + name + ".jar");
        try (OutputStream file = Files.newOutputStream(jar); JarOutputStream out = new JarOutputStream(file)) {
            out.putNextEntry(new JarEntry("META-INF/native/" + name));
            Files.copy(NativeLibrary.configuredPath(), out);
            out.closeEntry();
        }
        return jar;
    }

    private static Path[] classpath(boolean relocated, Path... extra) {
        List<Path> entries = new ArrayList<>();
        if (relocated) {
            entries.add(BuildLayout.relocatedJar());
        } else {
            BuildLayout.unrelocatedClasspath().forEach(entry -> entries.add(Paths.get(entry)));
        }
        entries.addAll(List.of(extra));
        return entries.toArray(new Path[0]);
    }

    private ChildJvm info(Path workdir, Path... classpath) {
        ChildJvm child = ChildJvm.main(Demo.class).withoutLibraryProperty().classpath(classpath)
                .args("--mode", "info");
        return workdir == null ? child : child.jvmArgs("-D" + WORKDIR + "=" + workdir);
    }

    private static List<Path> contents(Path dir) throws IOException {
        try (Stream<Path> files = Files.list(dir)) {
            return files.toList();
        }
    }

    enum Jar {
        /** The unrelocated classes with the jar as built. */
        PLAIN(false, "", ""),
        /** Relocated classes with the resource renamed to match, as the shade plugin leaves it. */
        RELOCATED_RENAMED(true, "app_shaded_", "app_shaded_"),
        /** Relocated classes with the resource under its original name: extracted under the prefixed one. */
        RELOCATED_NOT_RENAMED(true, "", "app_shaded_");

        final boolean relocated;
        final String resourcePrefix;
        final String filePrefix;

        Jar(boolean relocated, String resourcePrefix, String filePrefix) {
            this.relocated = relocated;
            this.resourcePrefix = resourcePrefix;
            this.filePrefix = filePrefix;
        }
    }

    @ParameterizedTest
    @EnumSource(Jar.class)
    void extractsIntoAPrivateDirectoryUnderTheWorkdirLoadsAndRemovesIt(Jar jar) throws IOException {
        Path workdir = tempDir.resolve("work");
        Path nativeJar = nativeJar(resourceName(jar.resourcePrefix));
        ChildJvm.Result result = info(workdir, classpath(jar.relocated, nativeJar)).run().assertExitCode(0);
        assertEquals("", result.stderr(), result::describe);

        Matcher m = EXTRACTED.matcher(result.stdout());
        assertTrue(m.find(), result::describe);
        assertEquals(resourceName(jar.resourcePrefix), m.group(1), result::describe);
        Path extracted = Paths.get(m.group(2));
        // The file name is what makes the library register on the classes of this copy.
        assertEquals(resourceName(jar.filePrefix), extracted.getFileName().toString(), result::describe);
        assertEquals(workdir, extracted.getParent().getParent(), result::describe);
        assertTrue(extracted.getParent().getFileName().toString().startsWith("ovrel-native-"), result::describe);
        // The natives answer, so they were registered on the classes this JVM uses.
        assertEquals(Long.toString(Long.MAX_VALUE), result.stdoutProperties().get("limits.ssizeMax"),
                result::describe);
        assertEquals(List.of(), contents(workdir), "left behind in the work directory");
    }

    /** Each JVM extracts into a directory of its own: none sees, replaces or removes another's file. */
    @Test
    void concurrentJvmsSharingAWorkdirNeverCollide() throws Exception {
        Path workdir = tempDir.resolve("shared");
        Path nativeJar = nativeJar(resourceName(""));
        int jvms = 3;
        ExecutorService pool = Executors.newFixedThreadPool(jvms);
        try {
            List<Future<ChildJvm.Result>> runs = new ArrayList<>();
            for (int i = 0; i < jvms; i++) {
                runs.add(pool.submit(() -> info(workdir, classpath(false, nativeJar)).run()));
            }
            Set<Path> directories = new HashSet<>();
            for (Future<ChildJvm.Result> run : runs) {
                ChildJvm.Result result = run.get().assertExitCode(0);
                Matcher m = EXTRACTED.matcher(result.stdout());
                assertTrue(m.find(), result::describe);
                directories.add(Paths.get(m.group(2)).getParent());
            }
            assertEquals(jvms, directories.size(), "private directories: " + directories);
        } finally {
            pool.shutdownNow();
        }
        assertEquals(List.of(), contents(workdir), "left behind in the work directory");
    }

    /** The file as the native jar names it, copied onto the library path, is what the fallback finds. */
    @Test
    void withoutANativeJarTheLibraryPathIsTriedUnderTheJarsFileName() throws IOException {
        Path libraryPath = Files.createDirectories(tempDir.resolve("lib"));
        Files.copy(NativeLibrary.configuredPath(), libraryPath.resolve(resourceName("")));
        ChildJvm.Result result = info(null, classpath(false)).jvmArgs("-Djava.library.path=" + libraryPath).run()
                .assertExitCode(0);
        assertEquals("library=System.loadLibrary(\"" + libraryName() + "\")", result.stdoutLines().get(0),
                result::describe);
    }

    /** The name System.loadLibrary takes for {@link #resourceName} without a prefix. */
    private static String libraryName() {
        return resourceName("").replaceFirst("^lib", "").replaceFirst("\\.so$", "");
    }

    @Test
    void withNothingToLoadOneMessageListsEveryAttempt() throws IOException {
        Path empty = Files.createDirectories(tempDir.resolve("empty"));
        ChildJvm.Result result = info(null, classpath(false)).jvmArgs("-Djava.library.path=" + empty).run()
                .assertExitCode(Demo.EXIT_LOAD_FAILED);
        assertEquals(List.of(
                Demo.LOAD_FAILED + "java.lang.UnsatisfiedLinkError: cannot load the native library " + BASE + " for "
                        + Platform.pick("linux", "freebsd") + "-x86_64; tried:",
                "  - resource META-INF/native/" + resourceName("") + ": not on the class path",
                "  - System.loadLibrary(\"" + libraryName() + "\"), file " + resourceName("") + ": no "
                        + libraryName() + " in java.library.path: " + empty,
                "Put the native jar for " + Platform.pick("linux", "freebsd") + "-x86_64 on the class path, or its"
                        + " library file " + resourceName("") + " on java.library.path."),
                result.stderrLines(), result::describe);
        assertEquals("", result.stdout(), result::describe);
    }

    enum Unwritable {
        /** A path below a regular file: nothing can be created there, not even by root. */
        BELOW_A_FILE,
        /** A read-only file system. */
        READ_ONLY_MOUNT
    }

    @ParameterizedTest
    @EnumSource(Unwritable.class)
    void anUnwritableWorkdirIsNamedWithThePropertyThatMovesIt(Unwritable kind) throws IOException {
        Path workdir;
        if (kind == Unwritable.BELOW_A_FILE) {
            workdir = Files.writeString(tempDir.resolve("a-file"), "x").resolve("work");
        } else {
            workdir = mountTmpfs("ro");
        }
        try {
            ChildJvm.Result result = info(workdir, classpath(false, nativeJar(resourceName("")))).run()
                    .assertExitCode(Demo.EXIT_LOAD_FAILED);
            List<String> lines = result.stderrLines();
            assertTrue(lines.get(0).startsWith(Demo.LOAD_FAILED + "java.lang.UnsatisfiedLinkError: cannot load"),
                    result::describe);
            assertTrue(lines.get(1).startsWith("  - resource META-INF/native/" + resourceName("")
                    + ": cannot create a private directory in " + workdir + " ("), result::describe);
            assertTrue(lines.get(1).endsWith("); set -D" + WORKDIR + " to a writable directory"), result::describe);
            assertTrue(lines.get(2).startsWith("  - System.loadLibrary("), result::describe);
        } finally {
            unmount(kind == Unwritable.READ_ONLY_MOUNT ? workdir : null);
        }
    }

    /** The file is written, but the system refuses to map it: the message says why and what to do. */
    @Test
    void aNoexecWorkdirIsRecognisedAsSuch() throws IOException {
        Path workdir = mountTmpfs("noexec");
        try {
            ChildJvm.Result result = info(workdir, classpath(false, nativeJar(resourceName("")))).run()
                    .assertExitCode(Demo.EXIT_LOAD_FAILED);
            List<String> lines = result.stderrLines();
            String attempt = lines.get(1);
            assertTrue(attempt.startsWith("  - resource META-INF/native/" + resourceName("") + ": extracted to "
                    + workdir + "/ovrel-native-"), result::describe);
            assertTrue(attempt.contains(" but loading it failed: "), result::describe);
            assertTrue(attempt.contains(" is on a noexec mount (" + workdir + "): set -D" + WORKDIR
                    + " to a directory on a file system that allows executing"), result::describe);
            assertEquals(List.of(), contents(workdir), "left behind in the work directory");
        } finally {
            unmount(workdir);
        }
    }

    private static final int NOBODY = 65534;

    /** Work directories another user could change, and ones no other user can. */
    enum Workdir {
        WORLD_WRITABLE("777", -1, "is writable by others (mode 0777) and not sticky"),
        GROUP_WRITABLE("770", -1, "is writable by its group (mode 0770) and not sticky"),
        OWNED_BY_ANOTHER_USER("700", NOBODY, "is owned by uid 65534, neither the current user (uid 0) nor root"),
        STICKY_BUT_ANOTHER_USERS("1777", NOBODY, "is owned by uid 65534, neither the current user (uid 0) nor root"),
        /** Our own directory, but in one where anyone can rename it and put another in its place. */
        BELOW_A_WORLD_WRITABLE_ONE("700", -1, null),
        /** Like /tmp. */
        ROOTS_STICKY("1777", -1, null),
        /** Created for us alone, parents too. */
        MISSING(null, -1, null);

        final String mode;
        final int owner;
        final String refusal;

        Workdir(String mode, int owner, String refusal) {
            this.mode = mode;
            this.owner = owner;
            this.refusal = refusal;
        }
    }

    @ParameterizedTest
    @EnumSource(Workdir.class)
    void aWorkdirAnotherUserCouldChangeIsRefusedAndTheNextAttemptTried(Workdir kind) throws IOException {
        assumeRoot();
        Path workdir = tempDir.resolve("work-" + kind.name().toLowerCase(java.util.Locale.ROOT));
        String refusal = kind.refusal;
        if (kind == Workdir.MISSING) {
            workdir = workdir.resolve("a").resolve("b");
        } else if (kind == Workdir.BELOW_A_WORLD_WRITABLE_ONE) {
            Path open = Files.createDirectories(workdir);
            chmod("777", open);
            workdir = Files.createDirectories(open.resolve("mine"));
            chmod(kind.mode, workdir);
            refusal = "the directory above it, " + open + ", is writable by others (mode 0777) and not sticky";
        } else {
            Files.createDirectories(workdir);
            chmod(kind.mode, workdir);
            if (kind.owner >= 0) {
                chown(kind.owner, workdir);
            }
        }
        ChildJvm.Result result = info(workdir, classpath(false, nativeJar(resourceName("")))).run();
        if (refusal == null) {
            result.assertExitCode(0);
            assertTrue(EXTRACTED.matcher(result.stdout()).find(), result::describe);
            assertEquals(List.of(), contents(workdir), "left behind in the work directory");
            if (kind == Workdir.MISSING) {
                for (Path dir = workdir; !dir.equals(tempDir); dir = dir.getParent()) {
                    assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(dir)),
                            dir.toString());
                }
            }
            return;
        }
        result.assertExitCode(Demo.EXIT_LOAD_FAILED);
        List<String> lines = result.stderrLines();
        assertEquals("  - resource META-INF/native/" + resourceName("") + ": refused the work directory " + workdir
                + ": " + (refusal.startsWith("the directory") ? "" : "it ") + refusal + "; another user"
                + " could replace the library before it is loaded. Set -D" + WORKDIR + " to a directory of your"
                + " own that no one else can write (mode 700)", lines.get(1), result::describe);
        assertTrue(lines.get(2).startsWith("  - System.loadLibrary("), result::describe);
        assertEquals(List.of(), contents(workdir), "extracted into a refused work directory");
    }

    /**
     * Run as another user, the loader uses a sticky directory of root's (what /tmp is),
     * where nobody else can rename or replace the private directory it makes.
     */
    @Test
    void anotherUserLoadsFromAStickyDirectoryOfRoots() throws IOException {
        assumeRoot();
        assumeTrue(run("setpriv", "--version") == 0, "setpriv is not installed");
        // The child, as nobody, must reach its class path and the native jar.
        chmod("755", tempDir);
        Path sticky = Files.createDirectories(tempDir.resolve("sticky"));
        chmod("1777", sticky);
        Path nativeJar = nativeJar(resourceName(""));
        chmod("644", nativeJar);
        // What nobody cannot read where it is (a root-only ~/.m2, say) is copied out for it.
        List<Path> entries = new ArrayList<>();
        for (String entry : BuildLayout.unrelocatedClasspath()) {
            Path path = Paths.get(entry);
            if (!Files.exists(path) || readableByAll(path)) {
                entries.add(path);
                continue;
            }
            Path copy = Files.createDirectories(tempDir.resolve("classpath-" + entries.size()))
                    .resolve(path.getFileName());
            assertEquals(0, run("cp", "-R", path.toString(), copy.toString()), "cp " + path);
            assertEquals(0, run("chmod", "-R", "a+rX", copy.getParent().toString()), "chmod " + copy);
            entries.add(copy);
        }
        entries.add(nativeJar);
        ChildJvm.Result result = info(sticky, entries.toArray(new Path[0])).asUser(NOBODY, NOBODY).run()
                .assertExitCode(0);
        Matcher m = EXTRACTED.matcher(result.stdout());
        assertTrue(m.find(), result::describe);
        assertEquals(sticky, Paths.get(m.group(2)).getParent().getParent(), result::describe);
        assertEquals(List.of(), contents(sticky), "left behind in the work directory");
    }

    /**
     * Private directories whose JVM is gone (killed while loading) are removed by the next
     * load; those of live JVMs, of other users, links, other names and directories
     * touched within the last minute (perhaps a JVM in another pid namespace) are left alone.
     */
    @Test
    void theNextLoadRemovesTheDirectoriesOfDeadJvmsOnly() throws Exception {
        assumeRoot();
        Path workdir = Files.createDirectories(tempDir.resolve("stale"));
        Process finished = new ProcessBuilder("true").start();
        finished.waitFor();
        long dead = finished.pid();
        ProcessHandle self = ProcessHandle.current();
        long selfStart = self.info().startInstant().orElseThrow().toEpochMilli();

        Path deadOne = privateDir(workdir, "ovrel-native-" + dead + "-0-1");
        Path reusedPid = privateDir(workdir, "ovrel-native-" + self.pid() + "-" + (selfStart - 3_600_000) + "-2");
        Path alive = privateDir(workdir, "ovrel-native-" + self.pid() + "-" + selfStart + "-3");
        Path othersDead = privateDir(workdir, "ovrel-native-" + dead + "-0-4");
        chown(NOBODY, othersDead);
        Path target = privateDir(tempDir, "elsewhere");
        Path link = Files.createSymbolicLink(workdir.resolve("ovrel-native-" + dead + "-0-5"), target);
        Path oldName = privateDir(workdir, "ovrel-native-1234567");
        try (Stream<Path> entries = Files.list(workdir)) {
            for (Path entry : (Iterable<Path>) entries::iterator) {
                Files.getFileAttributeView(entry, BasicFileAttributeView.class, LinkOption.NOFOLLOW_LINKS)
                        .setTimes(FileTime.from(Instant.now().minus(Duration.ofHours(1))), null, null);
            }
        }
        Path fresh = privateDir(workdir, "ovrel-native-" + dead + "-0-6");

        info(workdir, classpath(false, nativeJar(resourceName("")))).run().assertExitCode(0);

        assertFalse(Files.exists(deadOne), "the directory of a JVM that is gone");
        assertFalse(Files.exists(reusedPid), "the directory of a JVM whose pid was reused");
        for (Path kept : List.of(alive, othersDead, oldName, fresh, target.resolve("lib.so"))) {
            assertTrue(Files.exists(kept), kept + " was removed");
        }
        assertTrue(Files.isSymbolicLink(link), "the link was removed");
    }

    /** A directory with a file in it, as a load leaves it when killed before removing both. */
    private static Path privateDir(Path parent, String name) throws IOException {
        Path dir = Files.createDirectories(parent.resolve(name));
        Files.writeString(dir.resolve("lib.so"), "x");
        return dir;
    }

    /**
     * The loader's jar and the native jar carry their versions in their manifests; when
     * they differ the native jar is refused with both named, and when they agree it loads.
     */
    @ParameterizedTest
    @ValueSource(strings = {"0.9.0", "1.0.0"})
    void aNativeJarOfAnotherVersionIsRefused(String nativeVersion) throws IOException {
        // The demo and the framework it runs on (the loader's classes) as one jar of
        // version 1.0.0: the version the loader compares is that of its own jar.
        Path classesJar = tempDir.resolve("classes-1.0.0.jar");
        try (JarOutputStream out = new JarOutputStream(Files.newOutputStream(classesJar), manifest("1.0.0"))) {
            Set<String> written = new HashSet<>();
            List<String> entries = BuildLayout.unrelocatedClasspath();
            copyClasses(Paths.get(entries.get(0)), out, written);
            for (String entry : entries.subList(1, entries.size())) {
                copyClasses(Paths.get(entry), out, written, "io/ovrel/util/internal/NativeLibraryLoader.class");
            }
        }
        Path nativeJar = tempDir.resolve("native-" + nativeVersion + ".jar");
        try (JarOutputStream out = new JarOutputStream(Files.newOutputStream(nativeJar), manifest(nativeVersion))) {
            out.putNextEntry(new JarEntry("META-INF/native/" + resourceName("")));
            Files.copy(NativeLibrary.configuredPath(), out);
            out.closeEntry();
        }
        ChildJvm.Result result = info(tempDir.resolve("work"), classesJar, nativeJar).run();
        if (nativeVersion.equals("1.0.0")) {
            result.assertExitCode(0);
            assertTrue(EXTRACTED.matcher(result.stdout()).find(), result::describe);
            return;
        }
        result.assertExitCode(Demo.EXIT_LOAD_FAILED);
        assertEquals("  - resource META-INF/native/" + resourceName("") + ": its jar " + nativeJar.getFileName()
                + " is version 0.9.0, but the loader's jar is version 1.0.0; put the native jar of version 1.0.0"
                + " on the class path instead", result.stderrLines().get(1), result::describe);
    }

    /**
     * Copies the classes of a directory or jar into {@code out}, its manifest left out;
     * with {@code required}, only when that class is among them.
     */
    private static void copyClasses(Path from, JarOutputStream out, Set<String> written, String... required)
            throws IOException {
        if (Files.isDirectory(from)) {
            if (required.length > 0 && !Files.exists(from.resolve(required[0]))) {
                return;
            }
            try (Stream<Path> files = Files.walk(from)) {
                for (Path file : (Iterable<Path>) files.filter(Files::isRegularFile)::iterator) {
                    String name = from.relativize(file).toString();
                    if (!name.equals("META-INF/MANIFEST.MF") && written.add(name)) {
                        out.putNextEntry(new JarEntry(name));
                        Files.copy(file, out);
                        out.closeEntry();
                    }
                }
            }
        } else if (from.toString().endsWith(".jar") && Files.isRegularFile(from)) {
            try (java.util.jar.JarFile jar = new java.util.jar.JarFile(from.toFile())) {
                if (required.length > 0 && jar.getEntry(required[0]) == null) {
                    return;
                }
                for (JarEntry entry : (Iterable<JarEntry>) jar.stream()::iterator) {
                    String name = entry.getName();
                    if (!entry.isDirectory() && !name.equals("META-INF/MANIFEST.MF") && written.add(name)) {
                        out.putNextEntry(new JarEntry(name));
                        jar.getInputStream(entry).transferTo(out);
                        out.closeEntry();
                    }
                }
            }
        }
    }

    private static Manifest manifest(String version) {
        Manifest manifest = new Manifest();
        manifest.getMainAttributes().put(Attributes.Name.MANIFEST_VERSION, "1.0");
        manifest.getMainAttributes().put(Attributes.Name.IMPLEMENTATION_VERSION, version);
        return manifest;
    }

    private static final Path TEMURIN_25 = Paths.get("/usr/lib/jvm/temurin-25-jdk-amd64");
    private static final String RESTRICTED = "WARNING: A restricted method";

    /**
     * From JDK 24 on, loading a library warns unless native access was granted; the
     * README's flag for the class path silences it (and without it the warning shows,
     * so this test sees the difference).
     */
    @ParameterizedTest
    @ValueSource(booleans = {true, false})
    void nativeAccessOnTheClassPathSilencesTheRestrictedMethodWarning(boolean granted) throws IOException {
        assumeTrue(Files.isExecutable(TEMURIN_25.resolve("bin/java")), TEMURIN_25 + " is not installed");
        ChildJvm child = info(tempDir.resolve("work"), classpath(false, nativeJar(resourceName(""))))
                .javaHome(TEMURIN_25);
        if (!granted) {
            child.withoutNativeAccess();
        }
        ChildJvm.Result result = child.run().assertExitCode(0);
        assertTrue(EXTRACTED.matcher(result.stdout()).find(), result::describe);
        assertEquals(!granted, result.stderr().contains(RESTRICTED), result::describe);
    }

    private static void assumeRoot() throws IOException {
        assumeTrue(((Number) Files.getAttribute(Paths.get("/proc/self"), "unix:uid")).intValue() == 0,
                "needs root, to give directories to another user");
    }

    private static boolean readableByAll(Path path) {
        for (Path p = path.toAbsolutePath(); p != null; p = p.getParent()) {
            try {
                Set<PosixFilePermission> perms = Files.getPosixFilePermissions(p);
                if (!perms.contains(PosixFilePermission.OTHERS_READ)
                        || Files.isDirectory(p) && !perms.contains(PosixFilePermission.OTHERS_EXECUTE)) {
                    return false;
                }
            } catch (IOException e) {
                return false;
            }
        }
        return true;
    }

    private static void chmod(String mode, Path path) {
        assertEquals(0, run("chmod", mode, path.toString()), "chmod " + mode + " " + path);
    }

    private static void chown(int uid, Path path) {
        assertEquals(0, run("chown", uid + ":" + uid, path.toString()), "chown " + uid + " " + path);
    }

    /** A small tmpfs with the given option; skips the test where mounting is not permitted. */
    private Path mountTmpfs(String option) throws IOException {
        Path point = Files.createDirectories(tempDir.resolve("mnt-" + option));
        int status = run("mount", "-t", "tmpfs", "-o", option + ",size=4m", "tmpfs", point.toString());
        assumeTrue(status == 0, "mounting a tmpfs is not permitted here");
        return point;
    }

    private static void unmount(Path point) {
        if (point != null) {
            run("umount", point.toString());
        }
    }

    private static int run(String... command) {
        try {
            Process p = new ProcessBuilder(command).redirectErrorStream(true)
                    .redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
            return p.waitFor();
        } catch (IOException e) {
            return -1;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return -1;
        }
    }
}
