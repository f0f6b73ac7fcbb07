#pragma once
#include <memory>
#include <string_view>
#include <vector>

#include "aaxwrapper/interfaces/aax/AAX_CParameter.h"

// The parameters of one effect instance in the order they were added, found by
// identifier. Set-up and control-thread code only.
class AAX_CParameterManager {
public:
    void AddParameter(std::unique_ptr<AAX_IParameter> parameter) { parameters_.push_back(std::move(parameter)); }
    int32_t NumParameters() const { return int32_t(parameters_.size()); }
    AAX_IParameter* GetParameter(int32_t index) const {
        return index >= 0 && index < NumParameters() ? parameters_[size_t(index)].get() : nullptr;
    }
    AAX_IParameter* GetParameterByID(std::string_view identifier) const {
        for (const auto& p : parameters_)
            if (p->Identifier() == identifier)
                return p.get();
        return nullptr;
    }
    void RemoveAllParameters() { parameters_.clear(); }

private:
    std::vector<std::unique_ptr<AAX_IParameter>> parameters_;
};
