#pragma once

#include <QByteArray>
#include <QObject>
#include <QSize>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>

// A conversion that could not get memory within the wait limit. The HTTP routes answer it
// with 503 and "Retry-After".
class ConversionBusy : public std::runtime_error {
public:
    explicit ConversionBusy(int retryAfterSeconds);
    int retryAfterSeconds;
};

// Memory for the conversions in flight, shared by the whole process. Before a conversion
// decodes anything it reserves what its decoded and resampled pixels will take (estimated
// from the image header) and gives it back when it ends. One that does not fit waits, first
// come first served, for at most the wait limit and is then refused with ConversionBusy. One
// estimated above the whole budget takes all of it: it runs alone.
//
// Lives on the event loop's thread; reservations are made and dropped there.
class ConversionBudget {
public:
    static constexpr std::int64_t kDefaultLimitBytes = 512LL * 1024 * 1024;
    static constexpr std::chrono::milliseconds kDefaultMaxWait{5000};
    // Conversions that may wait at once; more are refused straight away.
    static constexpr int kMaxWaiting = 256;

    // Bytes one conversion of an image of `pixels` takes at its peak: the decoded image, its
    // copy in the converter's own format and the converter's working copy, 4 bytes a pixel
    // each, plus the label-sized raster.
    static constexpr std::int64_t kBytesPerPixel = 12;
    static constexpr std::int64_t kLabelBytes = 8LL * 1024 * 1024;
    static std::int64_t imageCost(std::int64_t pixels) { return pixels * kBytesPerPixel + kLabelBytes; }
    // Width and height from the image file's header alone (format detected, or the one
    // named); nullopt when the header cannot be read. Cheap: nothing is decoded.
    static std::optional<QSize> peekImageSize(const QByteArray& data, const QByteArray& format = {});
    // The cost of converting `data`: from its header, or a small amount when the header
    // does not say (such data fails to decode anyway).
    static std::int64_t imageCost(const QByteArray& data);
    // The label-sized pixels an image is fitted to before it is encoded (the fitted copy,
    // its grey planes and the packed bits), at 203 dpi. A 10 x 10 picture sent for a
    // 300 x 300 mm label costs what the label costs.
    static constexpr std::int64_t kFittedBytesPerPixel = 8;
    static std::int64_t labelCost(double widthMm, double heightMm);
    // The cost of rendering one PDF page at `dpi`, taken as an A4 page: the page size is
    // known only once the document is open, and a page is rendered at most 64 megapixels.
    static std::int64_t pdfPageCost(double dpi);

    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation();
        std::int64_t bytes() const { return m_bytes; }
        void release();

    private:
        friend class ConversionBudget;
        Reservation(ConversionBudget* budget, std::int64_t bytes) : m_budget(budget), m_bytes(bytes) {}
        ConversionBudget* m_budget = nullptr;
        std::int64_t m_bytes = 0;
    };

    static ConversionBudget& instance();

    void configure(std::int64_t limitBytes, std::chrono::milliseconds maxWait);
    std::int64_t limitBytes() const { return m_limit; }
    std::chrono::milliseconds maxWait() const { return m_maxWait; }
    std::int64_t reservedBytes() const { return m_reserved; }
    int waitingCount() const { return static_cast<int>(m_waiters.size()); }

    // Waits until `bytes` fit; throws ConversionBusy after the wait limit.
    QCoro::Task<Reservation> reserve(std::int64_t bytes);

private:
    struct Waiter;

    void _release(std::int64_t bytes);
    void _grantWaiters();

    std::int64_t m_limit = kDefaultLimitBytes;
    std::chrono::milliseconds m_maxWait = kDefaultMaxWait;
    std::int64_t m_reserved = 0;
    std::deque<std::shared_ptr<Waiter>> m_waiters;
};

// Wakes one waiting reservation (QObject only for its signal).
class ConversionBudgetWaiter : public QObject {
    Q_OBJECT
signals:
    void granted();
};
