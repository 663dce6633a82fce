// This program replaces the global operator new and delete, as an engine with
// an allocator of its own does, and counts the deletes
// (load_dependencies_test.cpp).
#include <atomic>
#include <cstdlib>
#include <new>

std::atomic<int> gHostDeletes{0};

void* operator new(std::size_t size) {
    void* memory = std::malloc(size ? size : 1);
    if (!memory) std::abort();
    return memory;
}

void operator delete(void* memory) noexcept {
    gHostDeletes++;
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    gHostDeletes++;
    std::free(memory);
}
