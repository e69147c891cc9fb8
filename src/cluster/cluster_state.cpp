#include "cluster/cluster_state.h"

QString nodeRoleName(NodeRole role)
{
    switch (role) {
    case NodeRole::init:
        return QStringLiteral("init");
    case NodeRole::discovering:
        return QStringLiteral("discovering");
    case NodeRole::follower:
        return QStringLiteral("follower");
    case NodeRole::leader:
        return QStringLiteral("leader");
    }
    return QStringLiteral("init");
}
