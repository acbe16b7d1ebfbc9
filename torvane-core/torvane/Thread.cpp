#include "Thread.h"

#include "Exception.h"
#include "ResourceManager.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vesk {

Thread::~Thread() {
    if (started) {
        pthread_detach(handle);
    }
}

void* Thread::starter(void* thread) {
    auto* self = static_cast<Thread*>(thread);
    // Wait until start() has recorded this thread: the run may end by deleting the object.
    { std::lock_guard<std::mutex> recorded(self->startMutex); }
    self->run();
    return nullptr;
}

void Thread::start() {
    join();
    std::lock_guard<std::mutex> recording(startMutex);
    if (pthread_create(&handle, nullptr, &Thread::starter, this) != 0) {
        throw ThreadException(ResourceManager::getString(ResourceManager::UnableToCreateThread));
    }
    started = true;
}

void Thread::join() {
    // A thread cannot wait for itself; it keeps its handle, so that its owner's join still waits.
    if (!started || pthread_equal(handle, pthread_self())) {
        return;
    }
    pthread_join(handle, nullptr);
    started = false;
}

void Thread::suspend() {
    std::unique_lock<std::mutex> lock(suspendMutex);
    suspended = true;
    suspendCondition.wait(lock, [this] { return !suspended; });
}

void Thread::resume() {
    std::lock_guard<std::mutex> lock(suspendMutex);
    suspended = false;
    suspendCondition.notify_one();
}

void Thread::setCurrentThreadPriority(Priority priority) {
    // On Linux each thread has its own nice value; aim at the calling thread's id.
    // Raising the priority needs privileges; the thread then simply keeps its own.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), priority);
}

void Thread::yield() {
    sched_yield();
}

void Thread::sleep(uint64_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace vesk
