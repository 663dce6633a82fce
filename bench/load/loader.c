/* Loads the plug-in at argv[1] as the engine does and calls its entry
   point once; the load benchmark times this whole process. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    void* (*entry)(void) = (void* (*)(void))dlsym(library, "ZORVGetCodecDescriptionEx");
    if (!entry || !entry()) return 1;
    return 0;
}
