#include "cluster/max_heap.h"

#include <algorithm>
#include <utility>

namespace {

bool above(const HeapNode& a, const HeapNode& b)
{
    return ranksAbove(a.score, a.nodeId, b.score, b.nodeId);
}

} // namespace

void MaxHeap::insert(const NodeSnapshot& snapshot, const QString& nodeId, double score)
{
    nodes_.push_back(HeapNode{snapshot, score, nodeId});
    _siftUp(int(nodes_.size()) - 1);
}

void MaxHeap::updateKey(const QString& nodeId, double score)
{
    const auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const HeapNode& n) { return n.nodeId == nodeId; });
    if (it == nodes_.end())
        return;
    const int index = int(it - nodes_.begin());
    const double oldScore = it->score;
    *it = HeapNode{it->snapshot, score, it->nodeId};
    if (score > oldScore)
        _siftUp(index);
    else if (score < oldScore)
        _siftDown(index);
}

std::optional<HeapNode> MaxHeap::peekNode() const
{
    if (nodes_.empty())
        return std::nullopt;
    return nodes_.front();
}

void MaxHeap::removeWhere(const std::function<bool(const HeapNode&)>& test)
{
    std::erase_if(nodes_, test);
    for (int i = int(nodes_.size()) / 2 - 1; i >= 0; --i)
        _siftDown(i);
}

void MaxHeap::_siftUp(int i)
{
    while (i > 0) {
        const int parent = (i - 1) / 2;
        const HeapNode& node = nodes_[size_t(i)];
        const HeapNode& up = nodes_[size_t(parent)];
        const bool parentHolds = above(up, node) || (up.score == node.score && QStringView(up.nodeId).compare(QStringView(node.nodeId)) <= 0);
        if (parentHolds)
            return;
        std::swap(nodes_[size_t(i)], nodes_[size_t(parent)]);
        i = parent;
    }
}

void MaxHeap::_siftDown(int i)
{
    const int count = int(nodes_.size());
    for (;;) {
        const int left = 2 * i + 1;
        const int right = 2 * i + 2;
        int winner = i;
        if (left < count && above(nodes_[size_t(left)], nodes_[size_t(i)]))
            winner = left;
        if (right < count && above(nodes_[size_t(right)], nodes_[size_t(winner)]))
            winner = right;
        if (winner == i)
            return;
        std::swap(nodes_[size_t(i)], nodes_[size_t(winner)]);
        i = winner;
    }
}
