/**
 * An application on the module path: it requires the framework's module by name, and the
 * examples' for their echo server and client. The native jar is an automatic module that
 * nobody requires; it is resolved with the other automatic modules, and the loader finds
 * its library as a resource (META-INF/native is no package, so no module hides it).
 */
module sample.modular {
    requires io.ovrel.transport.kqueue;
    requires io.ovrel.transport.kqueue.examples;
}
