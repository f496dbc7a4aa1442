/*
 * Sets process-wide thread defaults through the C library; a step that fails is skipped without a
 * report.
 */
#include "platform/threads.h"

#include <malloc.h>
#include <pthread.h>

void settleThreads() {
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, 1);
#endif
#ifdef __GLIBC__
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    if (pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0) pthread_setattr_default_np(&attributes);
    // The default set above does not depend on this object.
    pthread_attr_destroy(&attributes);
#endif
}
