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
    m_nodes.push_back(HeapNode{snapshot, score, nodeId});
    _siftUp(int(m_nodes.size()) - 1);
}

void MaxHeap::updateKey(const QString& nodeId, double score)
{
    const auto it = std::find_if(m_nodes.begin(), m_nodes.end(), [&](const HeapNode& n) { return n.nodeId == nodeId; });
    if (it == m_nodes.end())
        return;
    const int index = int(it - m_nodes.begin());
    const double oldScore = it->score;
    *it = HeapNode{it->snapshot, score, it->nodeId};
    if (score > oldScore)
        _siftUp(index);
    else if (score < oldScore)
        _siftDown(index);
}

std::optional<HeapNode> MaxHeap::peekNode() const
{
    if (m_nodes.empty())
        return std::nullopt;
    return m_nodes.front();
}

void MaxHeap::removeWhere(const std::function<bool(const HeapNode&)>& test)
{
    std::erase_if(m_nodes, test);
    for (int i = int(m_nodes.size()) / 2 - 1; i >= 0; --i)
        _siftDown(i);
}

void MaxHeap::_siftUp(int i)
{
    while (i > 0) {
        const int parent = (i - 1) / 2;
        const HeapNode& node = m_nodes[size_t(i)];
        const HeapNode& up = m_nodes[size_t(parent)];
        const bool parentHolds = above(up, node) || (up.score == node.score && QStringView(up.nodeId).compare(QStringView(node.nodeId)) <= 0);
        if (parentHolds)
            return;
        std::swap(m_nodes[size_t(i)], m_nodes[size_t(parent)]);
        i = parent;
    }
}

void MaxHeap::_siftDown(int i)
{
    const int count = int(m_nodes.size());
    for (;;) {
        const int left = 2 * i + 1;
        const int right = 2 * i + 2;
        int winner = i;
        if (left < count && above(m_nodes[size_t(left)], m_nodes[size_t(i)]))
            winner = left;
        if (right < count && above(m_nodes[size_t(right)], m_nodes[size_t(winner)]))
            winner = right;
        if (winner == i)
            return;
        std::swap(m_nodes[size_t(i)], m_nodes[size_t(winner)]);
        i = winner;
    }
}
