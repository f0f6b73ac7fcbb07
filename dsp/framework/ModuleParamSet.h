#pragma once
#include <cstdint>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "dsp/framework/ModuleParam.h"

namespace Quillon::dsp {

// A compound module's own parameter records, and for each record the ids (in
// the owning container's flat numbering) that its value is forwarded to.
// `links` always has one list per record.
struct ModuleParamSet {
    using LinkList = boost::container::small_vector<uint32_t, 4>;

    ModuleParamSet() = default;
    explicit ModuleParamSet(std::vector<ModuleParam>&& records) : params(std::move(records)), links(params.size()) {}

    // Appends copies of the records, each with an empty link list.
    void Append(const std::vector<ModuleParam>& records) {
        params.insert(params.end(), records.begin(), records.end());
        links.resize(params.size());
    }
    // Forwards record `index` to flat id `target` (set-up time only).
    void AddLink(uint32_t index, uint32_t target) { links[index].push_back(target); }
    uint32_t Size() const noexcept { return uint32_t(params.size()); }

    std::vector<ModuleParam> params;
    std::vector<LinkList> links;
};

}  // namespace Quillon::dsp
