package io.ovrel.util.internal;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.Map;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The loader's platforms and file names against platforms.tsv, from which the build, the
 * cross-builds and the native jars take theirs: a platform the loader does not know, or a
 * file it looks for under another name than the one its jar holds, fails here rather than
 * on the user's machine.
 */
class NativeLibraryLoaderPlatformTableTest {
    private static final String BASE = "ovrel_transport_native_kqueue";

    /** os.name as each system's JDK reports it. */
    private static final Map<String, String> OS_NAMES =
            Map.of("Linux", "Linux", "FreeBSD", "FreeBSD", "Darwin", "Mac OS X");

    private static List<String[]> rows() throws IOException {
        String table = System.getProperty("ovrel.test.platforms");
        assertTrue(table != null && !table.isEmpty(), "ovrel.test.platforms names no platform table");
        Path path = Paths.get(table);
        assertTrue(Files.isRegularFile(path), "no platform table at " + path);
        return Files.readAllLines(path, StandardCharsets.UTF_8).stream()
                .filter(line -> !line.isEmpty() && !line.startsWith("#"))
                .map(line -> line.split("\t"))
                .collect(Collectors.toList());
    }

    static Stream<Arguments> platforms() throws IOException {
        // classifier, system, processor, arch, extension, resource
        return rows().stream().map(row -> Arguments.of(row[0], row[2], row[3], row[4], row[5], row[6]));
    }

    @Test
    void theLoaderShipsForExactlyTheTablesPlatforms() throws IOException {
        List<String> classifiers = rows().stream().map(row -> row[0]).collect(Collectors.toList());
        assertEquals(classifiers, NativeLibraryLoader.SHIPPED);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("platforms")
    void theLoaderLooksForTheFileTheNativeJarHolds(String classifier, String system, String processor, String arch,
            String extension, String resource) {
        NativeLibraryLoader.Platform platform = NativeLibraryLoader.Platform.of(OS_NAMES.get(system), processor);
        assertTrue(platform.supported(), classifier);
        assertEquals(classifier, platform.classifier());
        assertEquals(arch, platform.arch);
        assertEquals(resource, platform.fileName("", BASE));
        assertTrue(resource.endsWith("_" + arch + "." + extension), resource);
    }
}
