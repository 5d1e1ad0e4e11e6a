package io.ovrel.util.internal;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URL;
import java.net.URLConnection;
import java.nio.channels.Channels;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Instant;
import java.util.ArrayList;
import java.util.EnumSet;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import java.util.jar.Attributes;
import java.util.jar.Manifest;

/**
 * Finds, extracts and loads a JNI library shipped in a native jar under
 * {@code META-INF/native/}.
 *
 * <p>The library registers its natives on the classes under the package prefix it reads
 * from its own file name ({@code lib} + prefix with '/' as '_' + base name). When an
 * application relocates this package (and the channel classes with it) under, say,
 * {@code app.shaded}, the loader sees that in its own package name and looks for, and
 * extracts to, {@code libapp_shaded_<base name>_<arch>.so}, so the native side binds to
 * the relocated classes and to nothing else.
 *
 * <p>Each load extracts into a fresh directory of its own below the directory named by
 * {@code io.ovrel.native.workdir} or {@code java.io.tmpdir}, loads the file and removes
 * it again, so concurrent JVMs and threads never share a file. Whatever the library is
 * loaded from must be out of other users' reach: the work directory is used only when
 * it belongs to the current user and no one else can write it, or when it is a sticky
 * directory of root's like {@code /tmp}, and the same holds for every directory above
 * it. A work directory that does not exist is created for the current user alone.
 * Directories left behind by a JVM that died while loading are removed by the next
 * load in the same work directory.
 *
 * <p>When no resource fits, {@link System#loadLibrary} is tried with the name the native
 * jar gives the file. If nothing works, one {@link UnsatisfiedLinkError} lists every
 * attempt and why it failed.
 */
public final class NativeLibraryLoader {
    /** Kept out of constant form in the class file: shading would rewrite it otherwise. */
    private static final String UNRELOCATED_PACKAGE = String.join(".", "io", "ovrel", "util", "internal");

    /**
     * {@code io.ovrel.native.workdir}: the directory to extract into instead of
     * {@code java.io.tmpdir}, for systems whose temporary directory is mounted
     * {@code noexec}. Built at run time so that a shaded copy still honours the plain name
     * (it honours its relocated name, e.g. {@code app.shaded.io.ovrel.native.workdir}, first).
     */
    public static final String WORKDIR_PROPERTY = String.join(".", "io", "ovrel", "native", "workdir");

    static final String RESOURCE_DIRECTORY = "META-INF/native/";

    /**
     * Private directories are named {@code ovrel-native-<pid>-<start>-<random>}: the pid
     * and start time (epoch milliseconds, 0 when unknown) of the JVM that made it, so a
     * later load can tell that its owner is gone.
     */
    static final String PRIVATE_DIRECTORY = "ovrel-native-";

    /** The platforms native jars are built for, by Maven classifier. */
    static final List<String> SHIPPED = List.of("linux-x86_64", "linux-aarch_64", "freebsd-x86_64",
            "freebsd-aarch_64", "osx-x86_64", "osx-aarch_64");

    private static final FileAttribute<Set<PosixFilePermission>> OWNER_ONLY =
            PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------"));

    private static final Map<String, String> LOADED = new HashMap<>();

    private NativeLibraryLoader() {
    }

    /**
     * Loads the library {@code baseName} once per copy of this class; later calls return
     * the description of the first successful load.
     *
     * @param baseName the library's base name, e.g. {@code ovrel_transport_native_kqueue}
     * @param loader   the class loader whose jars hold the resource (that of the classes
     *                 the natives are registered on)
     * @return how the library was found, e.g. the resource and the file it was extracted to
     * @throws UnsatisfiedLinkError listing every attempt when none succeeded
     */
    public static synchronized String load(String baseName, ClassLoader loader) {
        String done = LOADED.get(baseName);
        if (done != null) {
            return done;
        }
        String how = loadOnce(baseName, loader, NativeLibraryLoader.class.getPackageName(),
                Platform.of(System.getProperty("os.name", ""), System.getProperty("os.arch", "")),
                implementationVersion(NativeLibraryLoader.class.getResource(
                        NativeLibraryLoader.class.getSimpleName() + ".class")));
        LOADED.put(baseName, how);
        return how;
    }

    /**
     * One attempt, for this class's package as it would be after relocation, the given
     * platform and the version of the jar this class came from (null when unknown).
     */
    static String loadOnce(String baseName, ClassLoader loader, String packageName, Platform platform,
            String ownVersion) {
        String prefix = packagePrefix(packageName);
        List<String> tried = new ArrayList<>();
        List<Throwable> causes = new ArrayList<>();

        if (prefix.indexOf('_') >= 0) {
            throw failure(baseName, prefix, platform, List.of("nothing: the package prefix " + prefix.replace('/', '.')
                    + " (from " + packageName + ") contains '_', which the library's file name cannot carry: it"
                    + " reads every '_' as a package separator. Relocate under a package name without '_'."),
                    causes, false);
        }

        if (!platform.supported()) {
            tried.add("no native jar: " + platform.describe() + " is not among the platforms built ("
                    + String.join(", ", SHIPPED) + ")");
        } else {
            String fileName = platform.fileName(prefix, baseName);
            List<String> resources = new ArrayList<>();
            resources.add(RESOURCE_DIRECTORY + fileName);
            if (!prefix.isEmpty()) {
                // A shaded jar whose resource kept its original name still works: it is
                // extracted under the prefixed name, which is what the natives go by.
                resources.add(RESOURCE_DIRECTORY + platform.fileName("", baseName));
            }
            for (String resource : resources) {
                URL url = loader.getResource(resource);
                if (url == null) {
                    tried.add("resource " + resource + ": not on the class path");
                    continue;
                }
                // A native jar of another release may expect other classes, or register on
                // ones that changed: refuse it rather than crash later.
                String nativeVersion = implementationVersion(url);
                if (ownVersion != null && nativeVersion != null && !ownVersion.equals(nativeVersion)) {
                    tried.add("resource " + resource + ": its jar " + jarName(url) + " is version " + nativeVersion
                            + ", but the loader's jar is version " + ownVersion + "; put the native jar of version "
                            + ownVersion + " on the class path instead");
                    continue;
                }
                try {
                    return extractAndLoad(loader, resource, prefix, fileName, tried, causes);
                } catch (Attempted attempted) {
                    break;
                }
            }
        }

        // The file name the native jar uses, so its library can be put on the path as it is.
        String libraryName = platform.libraryName(prefix, baseName);
        try {
            System.loadLibrary(libraryName);
            return "System.loadLibrary(\"" + libraryName + "\")";
        } catch (LinkageError e) {
            tried.add("System.loadLibrary(\"" + libraryName + "\"), file " + platform.fileName(prefix, baseName)
                    + ": " + e.getMessage());
            causes.add(e);
        }
        throw failure(baseName, prefix, platform, tried, causes, true);
    }

    /** Thrown once an attempt was recorded in {@code tried}: another resource would fail alike. */
    private static final class Attempted extends Exception {
        private static final long serialVersionUID = 1L;

        Attempted() {
            super(null, null, false, false);
        }
    }

    private static String extractAndLoad(ClassLoader loader, String resource, String prefix, String fileName,
            List<String> tried, List<Throwable> causes) throws Attempted {
        Path base = workDirectory(prefix);
        Path real;
        try {
            if (Files.notExists(base, LinkOption.NOFOLLOW_LINKS)) {
                // Parents too: a 0755 default would let others list what we extract.
                Files.createDirectories(base, OWNER_ONLY);
            }
            real = base.toRealPath();
        } catch (IOException | UnsupportedOperationException | SecurityException e) {
            tried.add("resource " + resource + ": cannot create a private directory in " + base + " ("
                    + e + "); set -D" + WORKDIR_PROPERTY + " to a writable directory");
            causes.add(e);
            throw new Attempted();
        }
        long me;
        String unsafe;
        try {
            me = Owner.currentUid();
            unsafe = Owner.distrust(real, me);
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException | SecurityException e) {
            me = -1;
            unsafe = "cannot read its owner and mode (" + e + ")";
        }
        if (unsafe != null) {
            tried.add("resource " + resource + ": refused the work directory " + base + ": " + unsafe
                    + "; another user could replace the library before it is loaded. Set -D" + WORKDIR_PROPERTY
                    + " to a directory of your own that no one else can write (mode 700)");
            throw new Attempted();
        }
        Owner.removeStale(real, me);

        Path directory;
        try {
            directory = Files.createTempDirectory(real, PRIVATE_DIRECTORY + Owner.currentTag() + "-", OWNER_ONLY);
        } catch (IOException | UnsupportedOperationException | SecurityException e) {
            tried.add("resource " + resource + ": cannot create a private directory in " + base + " ("
                    + e + "); set -D" + WORKDIR_PROPERTY + " to a writable directory");
            causes.add(e);
            throw new Attempted();
        }
        Path file = directory.resolve(fileName);
        try {
            String mine = Owner.distrustPrivate(directory, me, true);
            if (mine != null) {
                tried.add("resource " + resource + ": refused the private directory " + directory + ": " + mine);
                throw new Attempted();
            }
            // CREATE_NEW: never through a link or into a file someone prepared; owner-only from the start.
            try (InputStream in = loader.getResourceAsStream(resource);
                    SeekableByteChannel channel = Files.newByteChannel(file,
                            EnumSet.of(StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE), OWNER_ONLY);
                    OutputStream out = Channels.newOutputStream(channel)) {
                if (in == null) {
                    tried.add("resource " + resource + ": vanished while being read");
                    throw new Attempted();
                }
                in.transferTo(out);
            } catch (IOException e) {
                tried.add("resource " + resource + ": cannot write " + file + " (" + e + ")");
                causes.add(e);
                throw new Attempted();
            }
            mine = Owner.distrustPrivate(file, me, false);
            if (mine != null) {
                tried.add("resource " + resource + ": refused the extracted file " + file + ": " + mine);
                throw new Attempted();
            }
            try {
                System.load(file.toString());
            } catch (LinkageError e) {
                String noexec = NoexecMounts.describe(base);
                // The system's message repeats the path it was given; once is enough.
                String why = String.valueOf(e.getMessage()).replace(file + ": ", "");
                tried.add("resource " + resource + ": extracted to " + file + " but loading it failed: " + why
                        + (noexec != null ? "; " + noexec + ": set -D" + WORKDIR_PROPERTY
                                + " to a directory on a file system that allows executing" : ""));
                causes.add(e);
                throw new Attempted();
            }
            return "resource " + resource + " (extracted to " + file + ", then removed)";
        } finally {
            // Once loaded the mapping lives on without the file; nothing is left behind.
            try {
                Files.deleteIfExists(file);
                Files.deleteIfExists(directory);
            } catch (IOException ignored) {
                // A leftover private directory holds nobody else's file; the next load removes it.
            }
        }
    }

    /** The relocated name of the property first, so two shaded copies can be told apart. */
    private static Path workDirectory(String prefix) {
        String dir = null;
        if (!prefix.isEmpty()) {
            dir = System.getProperty(prefix.replace('/', '.') + WORKDIR_PROPERTY);
        }
        if (dir == null || dir.isEmpty()) {
            dir = System.getProperty(WORKDIR_PROPERTY);
        }
        if (dir == null || dir.isEmpty()) {
            dir = System.getProperty("java.io.tmpdir");
        }
        return Paths.get(dir).toAbsolutePath();
    }

    /**
     * The {@code Implementation-Version} of the jar a resource lies in, or null: not in a
     * jar, no manifest (a build's class directory), or no such attribute.
     */
    static String implementationVersion(URL resource) {
        if (resource == null || !"jar".equals(resource.getProtocol())) {
            return null;
        }
        String url = resource.toString();
        int separator = url.lastIndexOf("!/");
        if (separator < 0) {
            return null;
        }
        try {
            URLConnection connection = new URL(url.substring(0, separator + 2) + "META-INF/MANIFEST.MF")
                    .openConnection();
            // Uncached, the stream closes the jar file it opened.
            connection.setUseCaches(false);
            try (InputStream in = connection.getInputStream()) {
                return new Manifest(in).getMainAttributes().getValue(Attributes.Name.IMPLEMENTATION_VERSION);
            }
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    private static String jarName(URL resource) {
        String url = resource.toString();
        int separator = url.lastIndexOf("!/");
        String jar = separator < 0 ? url : url.substring(0, separator);
        return jar.substring(jar.lastIndexOf('/') + 1);
    }

    private static UnsatisfiedLinkError failure(String baseName, String prefix, Platform platform,
            List<String> tried, List<Throwable> causes, boolean advise) {
        StringBuilder message = new StringBuilder("cannot load the native library ").append(baseName)
                .append(" for ").append(platform.describe())
                .append(prefix.isEmpty() ? "" : " under the package prefix " + prefix).append("; tried:");
        for (String attempt : tried) {
            message.append("\n  - ").append(attempt);
        }
        if (advise) {
            String file = platform.fileName(prefix, baseName);
            if (platform.supported()) {
                message.append("\nPut the native jar for ").append(platform.classifier())
                        .append(" on the class path, or its library file ")
                        .append(prefix.isEmpty() ? "" : "renamed to ").append(file).append(" on java.library.path.");
            } else {
                message.append("\nNo native jar is built for this platform; a library built for it would be found")
                        .append(" on java.library.path as ").append(file).append('.');
            }
        }
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(message.toString());
        causes.forEach(error::addSuppressed);
        return error;
    }

    /**
     * The prefix the library must carry in its file name, in '/' form ({@code app/shaded/}),
     * or "" when this class was not relocated.
     *
     * @throws UnsatisfiedLinkError when the package was renamed rather than moved under a prefix
     */
    static String packagePrefix(String packageName) {
        if (packageName.equals(UNRELOCATED_PACKAGE)) {
            return "";
        }
        if (!packageName.endsWith("." + UNRELOCATED_PACKAGE)) {
            throw new UnsatisfiedLinkError("cannot load native libraries: " + packageName
                    + " is not " + UNRELOCATED_PACKAGE + " under a prefix; relocate the framework by putting a"
                    + " package prefix in front of its package names, not by renaming them");
        }
        return packageName.substring(0, packageName.length() - UNRELOCATED_PACKAGE.length()).replace('.', '/');
    }

    /** Who owns what: the checks that keep other users' hands off the library before it is loaded. */
    static final class Owner {
        private static final int TYPE = 0170000;
        private static final int DIRECTORY = 0040000;
        private static final int REGULAR = 0100000;
        private static final int STICKY = 01000;
        private static final int GROUP_OR_OTHERS_WRITE = 022;
        /** Start times of one process read twice may differ by rounding; pids are not reused that fast. */
        private static final long START_TOLERANCE_MILLIS = 2000;
        /**
         * A load takes milliseconds; a younger directory may belong to a JVM in another pid
         * namespace (a container sharing the work directory) that only looks gone from here.
         */
        private static final long STALE_AFTER_MILLIS = 60_000;

        private Owner() {
        }

        /** The effective uid of this process. */
        static long currentUid() throws IOException {
            Path status = Paths.get("/proc/self/status");
            if (Files.isReadable(status)) {
                try (BufferedReader reader = Files.newBufferedReader(status, StandardCharsets.ISO_8859_1)) {
                    for (String line = reader.readLine(); line != null; line = reader.readLine()) {
                        if (line.startsWith("Uid:")) {
                            // real, effective, saved, file system
                            return Long.parseLong(line.substring(4).trim().split("\\s+")[1]);
                        }
                    }
                }
            }
            try {
                // The JDK's own, present on every Unix JDK; by reflection, so that no module must require it.
                Object system = Class.forName("com.sun.security.auth.module.UnixSystem").getConstructor()
                        .newInstance();
                return (Long) system.getClass().getMethod("getUid").invoke(system);
            } catch (ReflectiveOperationException | LinkageError | RuntimeException e) {
                throw new IOException("cannot tell the current user's uid", e);
            }
        }

        /** Why {@code directory} (a real path) and the directories above it are not safe, or null. */
        static String distrust(Path directory, long me) throws IOException {
            String problem = distrust(directory, me, true);
            if (problem != null) {
                return "it " + problem;
            }
            for (Path above = directory.getParent(); above != null; above = above.getParent()) {
                problem = distrust(above, me, false);
                if (problem != null) {
                    return "the directory above it, " + above + ", " + problem;
                }
            }
            return null;
        }

        /**
         * The work directory must be ours and writable by nobody else, or root's and sticky
         * (no one can rename what another put there). A directory above it may also be
         * root's and closed to others: only writers of a directory can swap its entries.
         */
        private static String distrust(Path directory, long me, boolean workDirectory) throws IOException {
            Map<String, Object> attributes = Files.readAttributes(directory, "unix:uid,mode",
                    LinkOption.NOFOLLOW_LINKS);
            long uid = ((Number) attributes.get("uid")).longValue();
            int mode = ((Number) attributes.get("mode")).intValue();
            String shown = String.format(Locale.ROOT, "mode %04o", mode & 07777);
            if ((mode & TYPE) != DIRECTORY) {
                return "is not a directory";
            }
            if (uid != me && uid != 0) {
                return "is owned by uid " + uid + ", neither the current user (uid " + me + ") nor root";
            }
            boolean sticky = (mode & STICKY) != 0;
            if ((mode & GROUP_OR_OTHERS_WRITE) == 0) {
                if (uid == me || sticky || !workDirectory) {
                    return null;
                }
                return "is owned by root, not by the current user (uid " + me + "), and not sticky (" + shown + ")";
            }
            if (sticky && (uid == 0 || !workDirectory)) {
                return null;
            }
            String writers = (mode & 02) != 0 ? "others" : "its group";
            return "is writable by " + writers + " (" + shown + ")"
                    + (sticky ? "; of sticky directories only root's are shared" : " and not sticky");
        }

        /** Why what we just created is not ours alone (a link, another type, another owner, a mode), or null. */
        static String distrustPrivate(Path path, long me, boolean directory) {
            try {
                Map<String, Object> attributes = Files.readAttributes(path, "unix:uid,mode",
                        LinkOption.NOFOLLOW_LINKS);
                long uid = ((Number) attributes.get("uid")).longValue();
                int mode = ((Number) attributes.get("mode")).intValue();
                if ((mode & TYPE) != (directory ? DIRECTORY : REGULAR)) {
                    return "is not a " + (directory ? "directory" : "regular file");
                }
                if (uid != me) {
                    return "is owned by uid " + uid + ", not by the current user (uid " + me + ")";
                }
                if ((mode & 077) != 0) {
                    return String.format(Locale.ROOT, "is open to others (mode %04o)", mode & 07777);
                }
                return null;
            } catch (IOException | UnsupportedOperationException | IllegalArgumentException e) {
                return "cannot read its owner and mode (" + e + ")";
            }
        }

        /** A real directory of ours, untouched for a while. */
        private static boolean ownOldDirectory(Path path, long me) {
            try {
                Map<String, Object> attributes = Files.readAttributes(path, "unix:uid,mode,lastModifiedTime",
                        LinkOption.NOFOLLOW_LINKS);
                long age = System.currentTimeMillis()
                        - ((FileTime) attributes.get("lastModifiedTime")).toMillis();
                return ((Number) attributes.get("uid")).longValue() == me
                        && (((Number) attributes.get("mode")).intValue() & TYPE) == DIRECTORY
                        && age > STALE_AFTER_MILLIS;
            } catch (IOException | UnsupportedOperationException | IllegalArgumentException e) {
                return false;
            }
        }

        /** {@code <pid>-<start>} of this JVM, for the name of its private directory. */
        static String currentTag() {
            ProcessHandle self = ProcessHandle.current();
            return self.pid() + "-" + self.info().startInstant().map(Instant::toEpochMilli).orElse(0L);
        }

        /** The owner's pid and start of a private directory's name, or null for any other name. */
        static long[] parseTag(String name) {
            if (!name.startsWith(PRIVATE_DIRECTORY)) {
                return null;
            }
            String[] parts = name.substring(PRIVATE_DIRECTORY.length()).split("-", 3);
            if (parts.length != 3) {
                return null;
            }
            try {
                return new long[] {Long.parseLong(parts[0]), Long.parseLong(parts[1])};
            } catch (NumberFormatException e) {
                return null;
            }
        }

        /** Gone: no such process, or one that started at another time under a reused pid. */
        static boolean gone(long pid, long startMillis) {
            Optional<ProcessHandle> process = ProcessHandle.of(pid);
            if (process.isEmpty() || !process.get().isAlive()) {
                return true;
            }
            if (startMillis == 0) {
                return false;
            }
            Optional<Instant> start = process.get().info().startInstant();
            return start.isPresent() && Math.abs(start.get().toEpochMilli() - startMillis) > START_TOLERANCE_MILLIS;
        }

        /**
         * Removes the private directories of this user's JVMs that died while loading, a
         * minute or more ago. Only real directories we own are touched, and only the entries directly in them:
         * a link is removed as a link, never followed. Nothing here may fail a load.
         */
        static void removeStale(Path workDirectory, long me) {
            try (DirectoryStream<Path> entries = Files.newDirectoryStream(workDirectory, PRIVATE_DIRECTORY + "*")) {
                for (Path entry : entries) {
                    long[] tag = parseTag(entry.getFileName().toString());
                    if (tag == null || tag[0] == ProcessHandle.current().pid() || !gone(tag[0], tag[1])
                            || !ownOldDirectory(entry, me)) {
                        continue;
                    }
                    try {
                        try (DirectoryStream<Path> files = Files.newDirectoryStream(entry)) {
                            for (Path file : files) {
                                Files.deleteIfExists(file);
                            }
                        }
                        Files.deleteIfExists(entry);
                    } catch (IOException | SecurityException ignored) {
                        // Left for a later load, or for its owner.
                    }
                }
            } catch (IOException | SecurityException ignored) {
                // An unreadable work directory fails the extraction that follows, with its reason.
            }
        }
    }

    /** Operating system and architecture as the Maven classifiers name them. */
    static final class Platform {
        final String os;
        final String arch;
        private final String osName;
        private final String archName;

        private Platform(String os, String arch, String osName, String archName) {
            this.os = os;
            this.arch = arch;
            this.osName = osName;
            this.archName = archName;
        }

        static Platform of(String osName, String archName) {
            String name = osName.toLowerCase(Locale.ROOT).replaceAll("[^a-z0-9]", "");
            String os;
            if (name.startsWith("linux")) {
                os = "linux";
            } else if (name.startsWith("freebsd")) {
                os = "freebsd";
            } else if (name.startsWith("macosx") || name.startsWith("osx") || name.startsWith("darwin")) {
                os = "osx";
            } else {
                os = null;
            }
            String arch;
            switch (archName.toLowerCase(Locale.ROOT)) {
                case "amd64":
                case "x86_64":
                case "x86-64":
                    arch = "x86_64";
                    break;
                case "aarch64":
                case "arm64":
                    arch = "aarch_64";
                    break;
                default:
                    arch = archName.toLowerCase(Locale.ROOT).replaceAll("[^a-z0-9_]", "_");
                    break;
            }
            return new Platform(os, arch, osName, archName);
        }

        String classifier() {
            return os + "-" + arch;
        }

        boolean supported() {
            return os != null && SHIPPED.contains(classifier());
        }

        String describe() {
            return os != null && SHIPPED.contains(classifier()) ? classifier()
                    : "os.name=" + osName + ", os.arch=" + archName;
        }

        /**
         * The file name inside the native jar. The Linux build carries "linux" in it, so
         * that its jar and the FreeBSD one can share a class path without shadowing each
         * other's library.
         */
        String fileName(String prefix, String baseName) {
            return "lib" + libraryName(prefix, baseName) + ("osx".equals(os) ? ".dylib" : ".so");
        }

        /** The same name as {@link System#loadLibrary} takes it: without "lib" and the extension. */
        String libraryName(String prefix, String baseName) {
            return prefix.replace('/', '_') + baseName + "_" + ("linux".equals(os) ? "linux_" : "") + arch;
        }
    }
}
