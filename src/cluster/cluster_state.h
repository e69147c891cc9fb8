#pragma once

#include "cluster/cluster_clock.h"

#include <QString>

#include <optional>

enum class NodeRole { init, discovering, follower, leader };

// The bare value name ("init", "discovering", "follower", "leader").
QString nodeRoleName(NodeRole role);

// This node's view of its cluster.
struct ClusterState {
    std::optional<QString> leaderId;
    std::optional<QString> leaseId;
    NodeRole role = NodeRole::init;
    // Time of the last becomeLeader; the epoch while this node has never led.
    ClusterTime lastHeartbeat{};
};
