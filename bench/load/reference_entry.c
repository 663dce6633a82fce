/* The reference the load benchmark measures against: a C shared library
   that exports the plug-in's entry point and nothing else. */
struct Description {
    int words[58];
};

static struct Description description = {{65792}};

__attribute__((visibility("default"))) struct Description* ZORVGetCodecDescriptionEx(void) { return &description; }
