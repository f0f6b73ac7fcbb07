#include "processor/MultiThreadedEngineRenderer.h"

namespace Quillon::engine {

// The processor's renderer: 2 layers x (begin + 16 voices + finish) = 36 jobs,
// a finish job waits for at most 16 voice jobs, 128 bytes per job callable.
template class MultiThreadedEngineRenderer<36, 16, 128, 128>;

}  // namespace Quillon::engine
