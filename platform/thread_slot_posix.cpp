/*
 * Puts each slot on a pthread key, whose destructor support does the cleaning up at thread end.
 */
#ifndef _WIN32
#include "platform/thread_slot.h"

#include <pthread.h>

#include <stdexcept>

namespace kx::platform {

// The header keeps the key as unsigned long, free of pthread types; a wider key would be cut short
// by the casts.
static_assert(sizeof(pthread_key_t) <= sizeof(unsigned long));

ThreadSlot::ThreadSlot(Cleanup cleanup) : cleanup_(cleanup) {
  pthread_key_t key;
  if (pthread_key_create(&key, cleanup_) != 0) throw std::runtime_error("Threadspeicher nicht verfügbar");
  key_ = static_cast<unsigned long>(key);
}

void* ThreadSlot::get() const { return pthread_getspecific(static_cast<pthread_key_t>(key_)); }

void ThreadSlot::set(void* value) {
  if (pthread_setspecific(static_cast<pthread_key_t>(key_), value) != 0)
    throw std::runtime_error("Threadspeicher nicht verfügbar");
}

}  // namespace kx::platform
#endif
