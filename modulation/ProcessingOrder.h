#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace Quillon::dsp {

// Processing order of N nodes from a dependency matrix, so that every node
// comes after the nodes it depends on; cycles are allowed.
//
// The matrix has N + 1 rows of N bytes: entry (r, c) at r x N + c is non-zero
// when node r depends on node c (c must run first); row N is a root that
// depends on every node.
//
// Algorithm:
// 1. Groups: the strongly connected components with two or more nodes, and
//    single nodes that depend on themselves (Tarjan's algorithm, linear).
// 2. Count of a group member u: the nodes outside every group that depend on
//    u, plus the other groups holding a node that depends on u.
// 3. A group's member list starts with its members of the largest count
//    (ascending); walking that list, each member's unlisted dependencies in
//    the group are appended, by count descending, ties ascending.
// 4. A depth-first visit from the root over dependencies in ascending order
//    emits a node after its dependencies; on first reaching a group it visits
//    the dependencies outside the group of every member (in list order), then
//    emits the members in reverse list order.
// So dependencies come before dependents, ties go to the lower node, and in a
// cycle the members most depended on from outside run last. With no
// dependency the order is 0, 1, ..., N-1.
//
// Allocates (workspace, output); meant for a background thread.
class ProcessingOrder {
public:
    explicit ProcessingOrder(uint32_t nodeCount);

    // Computes the order into `order` (every node 0..N-1 exactly once).
    // `stop` is asked between the steps; when it returns true the computation
    // is abandoned and the result is false (order then unspecified).
    bool Compute(const uint8_t* matrix, std::vector<uint32_t>& order, const std::function<bool()>& stop = {});

private:
    bool Depends(uint32_t r, uint32_t c) const noexcept { return matrix_[size_t(r) * n_ + c] != 0; }
    void FindGroups();
    void CountDependents();
    void OrderMembers();
    void Visit(uint32_t node);
    void Emit(uint32_t node);

    uint32_t n_;
    const uint8_t* matrix_ = nullptr;
    std::vector<int32_t> groupOf_;                // group index of each node, -1 for none
    std::vector<std::vector<uint32_t>> members_;  // per group, in list order after OrderMembers
    std::vector<uint32_t> count_;
    std::vector<uint8_t> emitted_;  // per group
    std::vector<uint8_t> inOrder_;  // per node, the root included
    std::vector<uint32_t>* out_ = nullptr;
};

}  // namespace Quillon::dsp
