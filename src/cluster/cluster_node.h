#pragma once

#include "cluster/cluster_clock.h"
#include "cluster/coordinator.h"

#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <optional>

// This process as one node of its printers' clusters: one coordinator per printer key
// and what each peer's last hello said about itself. Any host can name any printer key in
// a hello, so the clusters of other printers are bounded (maxCoordinators) and one with no
// peer left, no local printer and nothing queued is dropped once its peers timed out; the
// default printer's cluster is never refused nor dropped.
// Every API server of the process answers hellos, batches and the cluster status from the
// same node, so a peer's hello sent to one port and a batch posted to another meet the
// same leader. Lives on the event loop.
class ClusterNode : public QObject {
    Q_OBJECT
public:
    // printer key -> (nodeId -> what the node's last hello said about itself).
    using PeerInformation = std::map<QString, std::map<QString, nlohmann::ordered_json>>;

    static inline const QString unknownPrinterKey = QStringLiteral("unknown-printer");

    // The process's node: the one installed with setInstance (the application core), or
    // one made on first use.
    static ClusterNode& instance();
    // Makes `node` the process's node (nullptr: back to one made on first use). The caller
    // keeps ownership and must clear it before `node` goes away.
    static void setInstance(ClusterNode* node);
    // Tests: drop the node made on first use; the next instance() starts empty.
    static void resetInstance();

    explicit ClusterNode(ClusterClock& clock = ClusterClock::system(), QObject* parent = nullptr);
    ~ClusterNode() override;

    // Clock behind the coordinators made from now on and the idle sweep (tests).
    void setClock(ClusterClock& clock);
    ClusterClock& clock() const { return *m_clock; }

    // Optional sign and decimal digits, surrounding white space allowed; anything else (or a
    // value out of range) is nullopt. How hello members given as text are read.
    static std::optional<qint64> parseDecimal(const QString& text);

    // Cluster key of this node: its default printer's address, or "unknown-printer".
    static QString defaultPrinterKey();

    const PeerInformation& peerInformation() const { return m_peerInfo; }
    // The coordinator of a printer key, or nullptr while none was needed.
    const Coordinator* coordinator(const QString& printerKey) const;
    // The coordinator of a printer key, made and started on first use; this node has the
    // printer when the key is its default printer's address.
    Coordinator& getOrCreateCoordinator(const QString& printerKey);
    // The coordinator of the default printer's cluster, made and started on first use.
    Coordinator& coordinatorForDefaultPrinter();
    // The coordinator of a printer this node prints to (the default or another saved
    // printer), made and started on first use; this node has that printer.
    Coordinator& coordinatorForPrinter(const QString& address);

    // A hello from a peer: its snapshot joins the coordinator of its printer key and `info`
    // replaces what was known about it. A hello without "apiPort" (a reciprocal hello,
    // whose "ip" is the peer's bind address) keeps the "ip" and "apiPort" its own hellos
    // gave, so that removals still reach it. `source` is the address the hello came from:
    // removals are sent there, never to an address the body names (when empty, the body's
    // "ip" is used). Returns the coordinator. Callers check admitsPrinterKey first.
    Coordinator& registerHello(const NodeSnapshot& snapshot, nlohmann::ordered_json info, const QString& source = {});

    // What one peer may leave here: its hello's extras (keys, and bytes as JSON text), and
    // peers per printer key (a newcomer past the bound takes the place of the one heard
    // from the longest ago). A host that invents node ids by the thousand costs a bounded
    // amount, and what it said goes with the peer once it times out.
    static constexpr int maxPeerInfoKeys = 32;
    static constexpr std::size_t maxPeerInfoBytes = 4096;
    static constexpr std::size_t maxPeersPerKey = 64;

    // Whether a hello from `source` may register as `nodeId` of `printerKey`: always for a
    // node not known (or timed out), for one whose hellos come from `source`, or when the
    // hello is signed with the cluster secret. Otherwise someone else is speaking for a
    // live peer from another host, and its removals would go there.
    bool helloMayComeFrom(const QString& printerKey, const QString& nodeId, const QString& source, bool signedMessage) const;

    // Forgets what peers that timed out said (extras, address); they are gone from their
    // coordinator's registry by then or soon. Runs with the idle sweep and before anything
    // reads the peers' information.
    void forgetGonePeers();

    // Whether a hello for `printerKey` may be registered: its cluster exists, it is the
    // default printer's, or there is room for one more (idle clusters are dropped first
    // to make room).
    bool admitsPrinterKey(const QString& printerKey);
    // Bound on the clusters of printers other than the default one: the
    // "cluster_max_coordinators" setting, 16 by default.
    static int maxCoordinators();
    std::size_t coordinatorCount() const { return m_coordinators.size(); }
    // Drops every coordinator whose peers all timed out (or that never had one for as
    // long), that has no local printer and nothing queued or printing, and that is not the
    // default printer's. Runs every few seconds on the node's clock. Returns how many went.
    int dropIdleCoordinators();

    // Tells the coordinators which printer is this node's default now: the default's
    // cluster gets "hasPrinter" true, every other cluster false.
    void defaultPrinterChanged();

    // The default printer's cluster as this node sees it (creates its coordinator).
    nlohmann::ordered_json status();

    // Tells every peer that said where its API listens (over every printer key) that a
    // printer was removed here. Each notification is sent without waiting for the others.
    QCoro::Task<void> broadcastPrinterRemoval(QString address);

signals:
    // A coordinator was made, a hello arrived or the default printer's cluster changed.
    void changed();

private:
    Coordinator& _createCoordinator(const QString& printerKey, bool hasPrinter);
    void _touch(const QString& printerKey);
    bool _alive(const Coordinator& coordinator, const QString& nodeId) const;
    void _forgetPeer(const QString& printerKey, const QString& nodeId);
    void _logRefusal(const QString& printerKey);

    ClusterClock* m_clock;
    std::map<QString, std::unique_ptr<Coordinator>> m_coordinators;
    PeerInformation m_peerInfo;
    // printer key -> nodeId -> the address its hellos came from.
    std::map<QString, std::map<QString, QString>> m_peerSources;
    // printer key -> when its coordinator was made or last heard a hello.
    std::map<QString, ClusterTime> m_lastActive;
    std::unique_ptr<ClusterTimer> m_sweepTimer;
    // Refusals are logged at most once a minute, with how many there were.
    std::optional<ClusterTime> m_lastRefusalLog;
    int m_refusalsSinceLog = 0;
};
