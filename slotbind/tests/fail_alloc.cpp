// Preloaded into a slot tool by the allocation-failure tests: the Nth
// allocation after main has been entered fails, N from KRD_FAIL_ALLOC
// (counted from 1; unset or 0 fails none). Counting starts at main because
// what the dynamic loader and the libraries' constructors allocate is no part
// of the tools. When it fails one, it creates the file KRD_FAIL_ALLOC_MARK
// names, so that the test knows when N has passed the last allocation.
//
// libstdc++'s operator new and glibc's strdup and stdio call malloc through
// the PLT, so these three entry points see every allocation the tools and
// libsystemd make.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
}

namespace {

using main_fn = int (*)(int, char**, char**);

main_fn real_main = nullptr;
bool counting = false;
long until_failure = 0;  // allocations left, the failing one included
const char* mark_path = nullptr;

bool fail_this_one() {
    if (!counting || until_failure <= 0 || --until_failure > 0)
        return false;
    if (mark_path != nullptr) {
        int fd = open(mark_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
    }
    errno = ENOMEM;
    return true;
}

int counting_main(int argc, char** argv, char** envp) {
    const char* n = getenv("KRD_FAIL_ALLOC");
    mark_path = getenv("KRD_FAIL_ALLOC_MARK");
    until_failure = n != nullptr ? strtol(n, nullptr, 10) : 0;
    counting = true;
    return real_main(argc, argv, envp);
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept {
    return fail_this_one() ? nullptr : __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
    return fail_this_one() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size) noexcept {
    return fail_this_one() ? nullptr : __libc_realloc(ptr, size);
}

using start_main_fn = int (*)(main_fn, int, char**, void (*)(), void (*)(), void (*)(), void*);

int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(), void (*fini)(),
                      void (*rtld_fini)(), void* stack_end) {
    real_main = main;
    auto real_start = reinterpret_cast<start_main_fn>(dlsym(RTLD_NEXT, "__libc_start_main"));
    return real_start(counting_main, argc, argv, init, fini, rtld_fini, stack_end);
}

}
