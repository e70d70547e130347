#include "net/loop.hpp"

#if defined(__APPLE__)
#include <pthread/qos.h>
#elif defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace vestral::net {

void LoopThread::lowerThisThreadPriority() {
#if defined(__APPLE__)
  pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#elif defined(__linux__)
  // Linux applies a nice value to the one thread named by its id.
  constexpr int kLowestNice = 19;
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kLowestNice);
#endif
}

}  // namespace vestral::net
