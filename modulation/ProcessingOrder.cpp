/*
 * Turns a dependency matrix into a run order that tolerates cycles. Compute runs passes that each
 * need the one before: FindGroups fills groupOf_ and members_, CountDependents rates the grouped
 * nodes, OrderMembers rearranges the groups by those counts, and Visit appends nodes through Emit.
 * The matrix is borrowed, not copied, so it must stay unchanged during a call, and the shared
 * workspace allows one call at a time per object.
 */
#include "modulation/ProcessingOrder.h"

#include <algorithm>

namespace Quillon::dsp {

ProcessingOrder::ProcessingOrder(uint32_t nodeCount) : n_(nodeCount) {
    groupOf_.reserve(n_);
    count_.reserve(n_);
    inOrder_.reserve(n_ + 1);
}

bool ProcessingOrder::Compute(const uint8_t* matrix, std::vector<uint32_t>& order, const std::function<bool()>& stop) {
    auto stopped = [&] { return stop && stop(); };
    matrix_ = matrix;
    FindGroups();
    if (stopped())
        return false;
    CountDependents();
    OrderMembers();
    if (stopped())
        return false;
    order.clear();
    out_ = &order;
    emitted_.assign(members_.size(), 0);
    inOrder_.assign(n_ + 1, 0);
    // Starts at the root row: a node that the root does not reach would be missing from the order.
    Visit(n_);
    out_ = nullptr;
    return !stopped();
}

void ProcessingOrder::FindGroups() {
    // Tarjan's strongly connected components, iterative (an explicit call
    // stack of {node, next dependency to look at}).
    groupOf_.assign(n_, -1);
    members_.clear();
    std::vector<int32_t> index(n_, -1);
    std::vector<uint32_t> low(n_, 0);
    std::vector<uint8_t> onStack(n_, 0);
    std::vector<uint32_t> stack;
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    uint32_t next = 0;
    auto open = [&](uint32_t v) {
        index[v] = int32_t(next);
        low[v] = next++;
        stack.push_back(v);
        onStack[v] = 1;
        calls.push_back({v, 0});
    };
    for (uint32_t start = 0; start < n_; ++start) {
        if (index[start] >= 0)
            continue;
        open(start);
        while (!calls.empty()) {
            const uint32_t v = calls.back().first;
            const uint32_t i = calls.back().second;
            if (i < n_) {
                // The resume position is saved before open(), which pushes onto calls and may move
                // its elements; v and i are copies for the same reason.
                calls.back().second = i + 1;
                if (!Depends(v, i))
                    continue;
                // An opened node that has left the stack belongs to a finished component and must
                // not lower low[v]. With 0 and 1 depending on each other, 1 finds 0 on the stack,
                // so low[1] becomes 0 and both are popped together when 0 finishes.
                if (index[i] < 0)
                    open(i);
                else if (onStack[i])
                    low[v] = std::min(low[v], uint32_t(index[i]));
                continue;
            }
            calls.pop_back();
            if (!calls.empty())
                low[calls.back().first] = std::min(low[calls.back().first], low[v]);
            if (low[v] != uint32_t(index[v]))
                continue;
            std::vector<uint32_t> component;
            uint32_t w;
            do {
                w = stack.back();
                stack.pop_back();
                onStack[w] = 0;
                component.push_back(w);
            } while (w != v);
            if (component.size() < 2 && !Depends(v, v))
                continue;  // on no cycle
            std::sort(component.begin(), component.end());
            for (uint32_t m : component)
                groupOf_[m] = int32_t(members_.size());
            members_.push_back(std::move(component));
        }
    }
}

void ProcessingOrder::CountDependents() {
    count_.assign(n_, 0);
    std::vector<uint8_t> seen(members_.size(), 0);
    for (size_t g = 0; g < members_.size(); ++g) {
        for (uint32_t u : members_[g]) {
            // Cleared for each member, so another group counts once per member. If u is needed by
            // two ungrouped nodes and by two nodes of one other group, its count is 3.
            std::fill(seen.begin(), seen.end(), uint8_t(0));
            uint32_t c = 0;
            for (uint32_t i = 0; i < n_; ++i) {
                if (!Depends(i, u))
                    continue;
                const int32_t gi = groupOf_[i];
                if (gi < 0)
                    ++c;
                else if (size_t(gi) != g && !seen[size_t(gi)]) {
                    seen[size_t(gi)] = 1;
                    ++c;
                }
            }
            count_[u] = c;
        }
    }
}

void ProcessingOrder::OrderMembers() {
    std::vector<uint8_t> listed(n_, 0);
    for (auto& group : members_) {
        // Seeds: the members with the largest count, ascending (the group is
        // sorted ascending).
        uint32_t most = 0;
        for (uint32_t m : group)
            most = std::max(most, count_[m]);
        std::vector<uint32_t> list;
        for (uint32_t m : group)
            if (count_[m] == most) {
                list.push_back(m);
                listed[m] = 1;
            }
        std::vector<uint32_t> found;
        // The list grows while it is walked, hence the index instead of an iterator. It ends up
        // holding the whole group, because members of a cycle group all reach one another. For 0
        // needing 1, 1 needing 2 and 2 needing 0, with counts 0, 2, 1, the list becomes 1, 2, 0
        // and is emitted as 0, 2, 1.
        for (size_t k = 0; k < list.size(); ++k) {
            const uint32_t t = list[k];
            found.clear();
            for (uint32_t m : group)  // ascending
                if (!listed[m] && Depends(t, m))
                    found.push_back(m);
            std::stable_sort(found.begin(), found.end(), [&](uint32_t a, uint32_t b) { return count_[a] > count_[b]; });
            for (uint32_t m : found) {
                list.push_back(m);
                listed[m] = 1;
            }
        }
        for (uint32_t m : group)
            listed[m] = 0;
        group = std::move(list);
    }
}

void ProcessingOrder::Visit(uint32_t c) {
    // A node already emitted had all its dependencies emitted before it.
    if (inOrder_[c])
        return;
    for (uint32_t i = 0; i < n_; ++i) {
        if (!Depends(c, i))
            continue;
        const int32_t g = groupOf_[i];
        if (g < 0) {
            Visit(i);
            continue;
        }
        if (emitted_[size_t(g)])
            continue;
        emitted_[size_t(g)] = 1;
        const auto& list = members_[size_t(g)];
        // Outside dependencies of every member go first, not just those of the member that led
        // here, since the group is then emitted in one run.
        for (uint32_t m : list)
            for (uint32_t j = 0; j < n_; ++j)
                if (Depends(m, j) && groupOf_[j] != g)
                    Visit(j);
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            Emit(*it);
    }
    // Does nothing when c is in a group: c depends on a member of its own group, so the loop has
    // already emitted that group, c included.
    Emit(c);
}

void ProcessingOrder::Emit(uint32_t node) {
    if (inOrder_[node])
        return;
    inOrder_[node] = 1;
    if (node < n_)  // the root is not a node of the order
        out_->push_back(node);
}

}  // namespace Quillon::dsp
