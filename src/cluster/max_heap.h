#pragma once

#include "cluster/node_snapshot.h"

#include <functional>
#include <optional>
#include <vector>

// One heap element: the node's snapshot as first inserted, its score and its nodeId.
struct HeapNode {
    NodeSnapshot snapshot;
    double score = 0.0;
    QString nodeId;
};

// Binary max-heap over cluster nodes, kept in an array (children of i at 2i+1 and 2i+2).
// Ranking follows ranksAbove(): score first, then the smaller nodeId. Clusters are a
// handful of nodes, so lookups by nodeId are linear scans.
class MaxHeap {
public:
    void insert(const NodeSnapshot& snapshot, const QString& nodeId, double score);
    // Gives the element of `nodeId` a new score (keeping its snapshot) and moves it up or
    // down accordingly; unknown identifiers are ignored.
    void updateKey(const QString& nodeId, double score);
    std::optional<HeapNode> peekNode() const;
    // Drops every element the test holds for, then rebuilds the heap.
    void removeWhere(const std::function<bool(const HeapNode&)>& test);

    int size() const { return int(m_nodes.size()); }
    bool isEmpty() const { return m_nodes.empty(); }
    // The array in heap order, for inspection.
    const std::vector<HeapNode>& nodes() const { return m_nodes; }

private:
    void _siftUp(int i);
    void _siftDown(int i);

    std::vector<HeapNode> m_nodes;
};
