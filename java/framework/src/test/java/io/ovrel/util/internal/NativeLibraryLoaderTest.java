package io.ovrel.util.internal;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.OutputStream;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.jar.Attributes;
import java.util.jar.JarEntry;
import java.util.jar.JarOutputStream;
import java.util.jar.Manifest;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The loader's decisions that need no library: names, platforms, refusals. */
class NativeLibraryLoaderTest {
    private static final String BASE = "ovrel_transport_native_kqueue";
    private static final String PACKAGE = "io.ovrel.util.internal";

    /** A class loader that finds no resource at all. */
    private static ClassLoader empty() {
        return new URLClassLoader(new URL[0], null);
    }

    @ParameterizedTest
    @CsvSource({
        // os.name, os.arch, classifier, file name without prefix, file name under app/shaded/
        "Linux, amd64, linux-x86_64, libovrel_transport_native_kqueue_linux_x86_64.so, libapp_shaded_ovrel_transport_native_kqueue_linux_x86_64.so",
        "Linux, aarch64, linux-aarch_64, libovrel_transport_native_kqueue_linux_aarch_64.so, libapp_shaded_ovrel_transport_native_kqueue_linux_aarch_64.so",
        "FreeBSD, amd64, freebsd-x86_64, libovrel_transport_native_kqueue_x86_64.so, libapp_shaded_ovrel_transport_native_kqueue_x86_64.so",
        "FreeBSD, aarch64, freebsd-aarch_64, libovrel_transport_native_kqueue_aarch_64.so, libapp_shaded_ovrel_transport_native_kqueue_aarch_64.so",
        "Mac OS X, x86_64, osx-x86_64, libovrel_transport_native_kqueue_x86_64.dylib, libapp_shaded_ovrel_transport_native_kqueue_x86_64.dylib",
        "Mac OS X, aarch64, osx-aarch_64, libovrel_transport_native_kqueue_aarch_64.dylib, libapp_shaded_ovrel_transport_native_kqueue_aarch_64.dylib",
    })
    void eachShippedPlatformHasItsOwnResourceName(String osName, String osArch, String classifier, String plain,
            String prefixed) {
        NativeLibraryLoader.Platform platform = NativeLibraryLoader.Platform.of(osName, osArch);
        assertTrue(platform.supported());
        assertEquals(classifier, platform.classifier());
        assertEquals(plain, platform.fileName("", BASE));
        assertEquals(prefixed, platform.fileName("app/shaded/", BASE));
    }

    @ParameterizedTest
    @CsvSource({"Windows 11, amd64", "Linux, riscv64", "SunOS, sparcv9", "FreeBSD, i386"})
    void platformsWithoutANativeJarAreUnsupported(String osName, String osArch) {
        assertFalse(NativeLibraryLoader.Platform.of(osName, osArch).supported());
    }

    @ParameterizedTest
    @CsvSource({
        "io.ovrel.util.internal, ''",
        "app.shaded.io.ovrel.util.internal, app/shaded/",
        "x.io.ovrel.util.internal, x/",
        "io.ovrel.io.ovrel.util.internal, io/ovrel/",
    })
    void thePrefixIsWhatRelocationPutInFrontOfThePackage(String packageName, String prefix) {
        assertEquals(prefix, NativeLibraryLoader.packagePrefix(packageName));
    }

    @Test
    void aRenamedRatherThanPrefixedPackageIsRefused() {
        UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class,
                () -> NativeLibraryLoader.packagePrefix("com.example.internal"));
        assertTrue(e.getMessage().contains("com.example.internal is not io.ovrel.util.internal under a prefix"),
                e.getMessage());
    }

    /** The library's file name turns every '_' into '/': such a prefix cannot be expressed. */
    @Test
    void aPrefixWithAnUnderscoreIsRefusedBeforeAnythingIsTried() {
        UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class, () -> NativeLibraryLoader.loadOnce(BASE,
                empty(), "my_app.shaded." + PACKAGE, NativeLibraryLoader.Platform.of("Linux", "amd64"), null));
        String message = e.getMessage();
        assertTrue(message.startsWith("cannot load the native library " + BASE + " for linux-x86_64 under the"
                + " package prefix my_app/shaded/; tried:\n  - nothing: the package prefix my_app.shaded."),
                message);
        assertTrue(message.contains("contains '_'"), message);
        assertFalse(message.contains("System.loadLibrary"), message);
        // No file name could reach those classes, so none is offered.
        assertFalse(message.contains("java.library.path"), message);
    }

    @Test
    void anUnsupportedPlatformSaysWhichAndStillTriesTheLibraryPath() {
        UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class, () -> NativeLibraryLoader.loadOnce(BASE,
                empty(), PACKAGE, NativeLibraryLoader.Platform.of("Windows 11", "amd64"), null));
        List<String> lines = e.getMessage().lines().toList();
        assertEquals(List.of(
                "cannot load the native library " + BASE + " for os.name=Windows 11, os.arch=amd64; tried:",
                "  - no native jar: os.name=Windows 11, os.arch=amd64 is not among the platforms built"
                        + " (linux-x86_64, linux-aarch_64, freebsd-x86_64, freebsd-aarch_64, osx-x86_64,"
                        + " osx-aarch_64)"),
                lines.subList(0, 2));
        assertTrue(lines.get(2).startsWith("  - System.loadLibrary(\"" + BASE + "_x86_64\"), file lib" + BASE
                + "_x86_64.so: "), e.getMessage());
        assertEquals("No native jar is built for this platform; a library built for it would be found on"
                + " java.library.path as lib" + BASE + "_x86_64.so.", lines.get(3));
        assertEquals(4, lines.size(), e.getMessage());
    }

    @Test
    void aMissingResourceListsEveryNameLookedForThenTheLibraryPath() {
        UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class, () -> NativeLibraryLoader.loadOnce(BASE,
                empty(), "app.shaded." + PACKAGE, NativeLibraryLoader.Platform.of("FreeBSD", "amd64"), null));
        List<String> lines = e.getMessage().lines().toList();
        assertEquals("cannot load the native library " + BASE + " for freebsd-x86_64 under the package prefix"
                + " app/shaded/; tried:", lines.get(0));
        assertEquals("  - resource META-INF/native/libapp_shaded_" + BASE + "_x86_64.so: not on the class path",
                lines.get(1));
        assertEquals("  - resource META-INF/native/lib" + BASE + "_x86_64.so: not on the class path", lines.get(2));
        assertTrue(lines.get(3).startsWith("  - System.loadLibrary(\"app_shaded_" + BASE + "_x86_64\"), file"
                + " libapp_shaded_" + BASE + "_x86_64.so: "), e.getMessage());
        assertEquals("Put the native jar for freebsd-x86_64 on the class path, or its library file renamed to"
                + " libapp_shaded_" + BASE + "_x86_64.so on java.library.path.", lines.get(4));
    }

    /** The fallback asks for the name the Linux jar gives its file, "linux" included. */
    @Test
    void theLibraryPathIsAskedForTheFileTheNativeJarShips() {
        UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class, () -> NativeLibraryLoader.loadOnce(BASE,
                empty(), PACKAGE, NativeLibraryLoader.Platform.of("Linux", "aarch64"), null));
        List<String> lines = e.getMessage().lines().toList();
        assertTrue(lines.get(2).startsWith("  - System.loadLibrary(\"" + BASE + "_linux_aarch_64\"), file lib" + BASE
                + "_linux_aarch_64.so: "), e.getMessage());
        assertEquals("Put the native jar for linux-aarch_64 on the class path, or its library file lib" + BASE
                + "_linux_aarch_64.so on java.library.path.", lines.get(3));
    }

    /** A jar holding {@code entry} (a few bytes), with a manifest when {@code version} is not "-", else none. */
    private static Path jar(Path dir, String version, String entry) throws IOException {
        Path jar = dir.resolve("v" + version + ".jar");
        Manifest manifest = new Manifest();
        manifest.getMainAttributes().put(Attributes.Name.MANIFEST_VERSION, "1.0");
        if (!version.isEmpty() && !version.equals("-")) {
            manifest.getMainAttributes().put(Attributes.Name.IMPLEMENTATION_VERSION, version);
        }
        try (OutputStream file = Files.newOutputStream(jar);
                JarOutputStream out = version.equals("-") ? new JarOutputStream(file)
                        : new JarOutputStream(file, manifest)) {
            out.putNextEntry(new JarEntry(entry));
            out.write("not a library".getBytes(StandardCharsets.US_ASCII));
            out.closeEntry();
        }
        return jar;
    }

    @ParameterizedTest
    @CsvSource({
        // manifest ("-": none), Implementation-Version read (empty: null)
        "1.2.3, 1.2.3",
        "'', ''",
        "-, ''",
    })
    void theVersionIsReadFromTheManifestOfTheResourcesJar(String version, String expected, @TempDir Path dir)
            throws IOException {
        String resource = "META-INF/native/x.so";
        try (URLClassLoader loader = new URLClassLoader(new URL[] {jar(dir, version, resource).toUri().toURL()},
                null)) {
            String read = NativeLibraryLoader.implementationVersion(loader.getResource(resource));
            assertEquals(expected.isEmpty() ? null : expected, read);
        }
    }

    @Test
    void aResourceOutsideAJarHasNoVersion(@TempDir Path dir) throws IOException {
        assertNull(NativeLibraryLoader.implementationVersion(dir.toUri().toURL()));
        assertNull(NativeLibraryLoader.implementationVersion(null));
    }

    /**
     * A native jar of another version is refused before anything is extracted; where
     * either side has no version (a build's classes, a jar without manifest) the resource
     * is used (here it is no library, so loading it fails, but it got that far).
     */
    @ParameterizedTest
    @CsvSource({
        // loader's version (empty: none), native jar's ("-": no manifest), refused
        "1.0, 2.0, true",
        "1.0, 1.0, false",
        "'', 2.0, false",
        "1.0, '', false",
        "1.0, -, false",
    })
    void aNativeJarOfAnotherVersionIsRefused(String own, String nativeVersion, boolean refused, @TempDir Path dir)
            throws IOException {
        String file = "lib" + BASE + "_linux_x86_64.so";
        Path nativeJar = jar(dir, nativeVersion, "META-INF/native/" + file);
        String previous = System.getProperty(NativeLibraryLoader.WORKDIR_PROPERTY);
        System.setProperty(NativeLibraryLoader.WORKDIR_PROPERTY, dir.resolve("work").toString());
        try (URLClassLoader loader = new URLClassLoader(new URL[] {nativeJar.toUri().toURL()}, null)) {
            UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class, () -> NativeLibraryLoader.loadOnce(
                    BASE, loader, PACKAGE, NativeLibraryLoader.Platform.of("Linux", "amd64"),
                    own.isEmpty() ? null : own));
            String attempt = e.getMessage().lines().toList().get(1);
            if (refused) {
                assertEquals("  - resource META-INF/native/" + file + ": its jar " + nativeJar.getFileName()
                        + " is version " + nativeVersion + ", but the loader's jar is version " + own
                        + "; put the native jar of version " + own + " on the class path instead", attempt);
                assertFalse(Files.exists(dir.resolve("work")), "extracted although refused");
            } else {
                assertTrue(attempt.startsWith("  - resource META-INF/native/" + file + ": extracted to "), attempt);
            }
        } finally {
            if (previous == null) {
                System.clearProperty(NativeLibraryLoader.WORKDIR_PROPERTY);
            } else {
                System.setProperty(NativeLibraryLoader.WORKDIR_PROPERTY, previous);
            }
        }
    }

    @Test
    void theLongestMountPointDecidesWhetherADirectoryIsNoexec() {
        List<String> table = List.of(
                "/dev/root / ext4 rw,relatime 0 0",
                "tmpfs /tmp tmpfs rw,nosuid,nodev,noexec 0 0",
                "tmpfs /tmp/exec\\040ok tmpfs rw,nosuid,nodev 0 0");
        assertEquals("/tmp/x is on a noexec mount (/tmp)", NoexecMounts.describe(Paths.get("/tmp/x"), table));
        assertNull(NoexecMounts.describe(Paths.get("/tmp/exec ok/x"), table));
        assertNull(NoexecMounts.describe(Paths.get("/var/tmp"), table));
        // /tmpfoo is not below /tmp.
        assertNull(NoexecMounts.describe(Paths.get("/tmpfoo"), table));
    }
}
