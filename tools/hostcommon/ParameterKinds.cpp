#include "tools/hostcommon/ParameterKinds.h"

namespace Quillon::tzhost {

bool IsFilePathParameter(const std::string& name) { return name.find("FilePath") != std::string::npos; }

bool TakesBytes(const std::string& name) { return IsFilePathParameter(name) || name == "LayerPartsRouting"; }

}  // namespace Quillon::tzhost
