#pragma once
// A view container of type 0 with a native parent, recording what the editor
// asks of it: the sizes it sets and the parameter mouse events it reports
// ("down <id>", "drag <id>", "up <id>").
#include <string>
#include <vector>

#include "aaxwrapper/interfaces/aax/AAX_Interfaces.h"

namespace Quillon::test {

class RecordingViewContainer final : public AAX_IViewContainer {
public:
    int32_t GetType() override { return 0; }
    void* GetPtr() override { return &parent_; }
    AAX_Result GetModifiers(uint32_t* m) override { return *m = 0, AAX_SUCCESS; }
    AAX_Result SetViewSize(AAX_Point& size) override { return sizes.push_back(size), AAX_SUCCESS; }
    AAX_Result HandleParameterMouseDown(AAX_CParamID id, uint32_t) override { return Mouse("down", id); }
    AAX_Result HandleParameterMouseDrag(AAX_CParamID id, uint32_t) override { return Mouse("drag", id); }
    AAX_Result HandleParameterMouseUp(AAX_CParamID id, uint32_t) override { return Mouse("up", id); }
    std::vector<AAX_Point> sizes;
    std::vector<std::string> mouse;

private:
    AAX_Result Mouse(const char* kind, AAX_CParamID id) { return mouse.push_back(std::string(kind) + " " + id), 0; }
    int parent_ = 0;
};

}  // namespace Quillon::test
