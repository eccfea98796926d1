#pragma once
// The codec libraries start worker threads without naming them, and a new
// thread starts with the name of the thread that made it: opened on the
// state queue, the encoder's threads would pass for that queue in top, gdb
// and /proc. A codec opened inside this scope names its threads after the
// library; the opening thread gets its own name back when the scope ends.

#include <pthread.h>

namespace telvoria {

class LibraryThreadName {
public:
    // `name` fits the 15 bytes the kernel keeps.
    explicit LibraryThreadName(const char* name) {
        restore_ = pthread_getname_np(pthread_self(), saved_, sizeof saved_) == 0 &&
                   pthread_setname_np(pthread_self(), name) == 0;
    }
    ~LibraryThreadName() {
        if (restore_) pthread_setname_np(pthread_self(), saved_);
    }
    LibraryThreadName(const LibraryThreadName&) = delete;
    LibraryThreadName& operator=(const LibraryThreadName&) = delete;

private:
    char saved_[16] = {};
    bool restore_ = false;
};

}  // namespace telvoria
