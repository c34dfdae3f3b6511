// Sanitizer settings for the Qt test programs (read by the sanitizer runtimes at start-up;
// unused in plain builds).
//
// Qt's libraries are not built with ThreadSanitizer and synchronise with futexes it cannot see,
// so reports from inside them are about the library, not this code: the interceptors ignore
// calls made from uninstrumented libraries. Our own hand-overs to the Qt thread go through a
// standard mutex (the Qt main queue), which the sanitizer follows.

extern "C" const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}

// The system's font configuration library keeps caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
