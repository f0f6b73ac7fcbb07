#include "processor/DsplibProcessor.h"

#include "processor/Kestrion.h"

namespace Quillon::Processor {

// The one adapter this library builds; instantiated here so that every member
// is compiled (and checked) once.
template class DsplibProcessor<Kestrion, true>;

}  // namespace Quillon::Processor
