package io.ovrel.test;

/**
 * The JNI warning check of the framework's suite, run over this module's test JVMs:
 * surefire and failsafe look for it among this module's own test classes.
 */
class ExamplesJvmOutputCheck extends JvmOutputCheck {
}
