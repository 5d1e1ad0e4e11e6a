package io.ovrel.test;

import io.ovrel.channel.kqueue.KQueueLibrary;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * Loads the library under test: the file named by {@value #PATH_PROPERTY} when it is set
 * (what Maven passes), otherwise through the framework's loader from a native jar.
 */
public final class NativeLibrary {
    /** System property holding the absolute path of the built library. */
    public static final String PATH_PROPERTY = "ovrel.native.library";

    private NativeLibrary() {
    }

    /** The path named by {@value #PATH_PROPERTY}; fails when the property is not set. */
    public static Path configuredPath() {
        String path = System.getProperty(PATH_PROPERTY);
        if (path == null || path.isEmpty()) {
            throw new IllegalStateException("system property " + PATH_PROPERTY
                    + " is not set: pass the absolute path of the built library");
        }
        return Paths.get(path).toAbsolutePath().normalize();
    }

    /** Loads the configured file, or through {@link KQueueLibrary#ensureLoaded()}; returns what was loaded. */
    public static String loadConfigured() {
        String path = System.getProperty(PATH_PROPERTY);
        if (path == null || path.isEmpty()) {
            return KQueueLibrary.ensureLoaded();
        }
        // System.load of the file itself: its name carries the package prefix the
        // library registers its natives under.
        Path absolute = configuredPath();
        if (!Files.isRegularFile(absolute)) {
            throw new UnsatisfiedLinkError("no native library at " + absolute);
        }
        System.load(absolute.toString());
        return absolute.toString();
    }
}
