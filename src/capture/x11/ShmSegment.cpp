#include "ShmSegment.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>

namespace telvoria {

std::unique_ptr<ShmSegment> ShmSegment::attach(xcb_connection_t* connection, size_t bytes) {
    if (bytes == 0) return nullptr;
    const int shmid = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shmid < 0) return nullptr;
    void* mapped = ::shmat(shmid, nullptr, SHM_RDONLY);
    if (mapped == reinterpret_cast<void*>(-1)) {
        ::shmctl(shmid, IPC_RMID, nullptr);
        return nullptr;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(connection);
    xcb_generic_error_t* error =
        xcb_request_check(connection, xcb_shm_attach_checked(connection, seg, uint32_t(shmid), 0));
    // Marked for removal now that both sides hold it: the kernel frees it
    // when the last one detaches, so a crash leaks nothing.
    ::shmctl(shmid, IPC_RMID, nullptr);
    if (error || xcb_connection_has_error(connection)) {
        std::free(error);
        ::shmdt(mapped);
        return nullptr;
    }
    return std::unique_ptr<ShmSegment>(new ShmSegment(connection, seg, static_cast<uint8_t*>(mapped), bytes));
}

ShmSegment::~ShmSegment() {
    xcb_shm_detach(connection_, seg_);
    xcb_flush(connection_);
    ::shmdt(data_);
}

}  // namespace telvoria
