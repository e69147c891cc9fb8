/*
 * Keeps a process-wide byte budget for conversions and queues the ones that do not fit. reserve
 * either takes the bytes at once or queues a Waiter and suspends on its signal until _grantWaiters
 * hands it the bytes or the wait limit passes. A Reservation gives its bytes back through
 * _release, which grants queued waiters in arrival order. The cost helpers turn image headers,
 * label millimetres or PDF dpi into the byte counts passed to reserve. m_reserved and m_waiters
 * are shared without locks, which relies on the header's one-thread rule.
 */
#include "conversion/conversion_budget.h"

#include <cmath>

#include <QBuffer>
#include <QImageReader>

#include <qcoro/qcorosignal.h>

#include <algorithm>

namespace {

// The answer to a refused conversion: try again once a conversion of this size is likely over.
int retryAfterFor(std::chrono::milliseconds maxWait)
{
    // Whole seconds of the wait limit, kept between 1 and 60: 5000 ms gives 5, 200 ms gives 0
    // raised to 1, and 120000 ms gives 60.
    return static_cast<int>(std::clamp<std::int64_t>(maxWait.count() / 1000, 1, 60));
}

} // namespace

ConversionBusy::ConversionBusy(int retryAfter)
    : std::runtime_error("O agente está no limite de memória para conversões; tente novamente em alguns segundos")
    , retryAfterSeconds(retryAfter)
{
}

struct ConversionBudget::Waiter {
    std::int64_t bytes = 0;
    bool granted = false;
    ConversionBudgetWaiter signal;
};

ConversionBudget& ConversionBudget::instance()
{
    static ConversionBudget budget;
    return budget;
}

void ConversionBudget::configure(std::int64_t limitBytes, std::chrono::milliseconds maxWait)
{
    // A limit of at least 1 keeps the clamp in reserve valid (low bound not above high). Granting
    // afterwards lets queued waiters use a raised limit at once.
    m_limit = std::max<std::int64_t>(1, limitBytes);
    m_maxWait = std::max(maxWait, std::chrono::milliseconds(0));
    _grantWaiters();
}

std::optional<QSize> ConversionBudget::peekImageSize(const QByteArray& data, const QByteArray& format)
{
    if (data.isEmpty())
        return std::nullopt;
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    QImageReader reader(&buffer, format);
    // Format detection from the content is used only when no format is named.
    reader.setDecideFormatFromContent(format.isEmpty());
    const QSize size = reader.size();
    if (!size.isValid() || size.width() <= 0 || size.height() <= 0)
        return std::nullopt;
    return size;
}

std::int64_t ConversionBudget::imageCost(const QByteArray& data)
{
    const std::optional<QSize> size = peekImageSize(data);
    // An unreadable header is charged only the label raster, 8 MiB.
    if (!size)
        return kLabelBytes;
    // Widened before multiplying so two large ints cannot overflow. For example, 1000 x 2000 gives
    // 2,000,000 * 12 + 8,388,608 = 32,388,608 bytes.
    return imageCost(static_cast<std::int64_t>(size->width()) * size->height());
}

std::int64_t ConversionBudget::labelCost(double widthMm, double heightMm)
{
    // The negated comparisons also reject NaN.
    if (!(widthMm > 0) || !(heightMm > 0) || !std::isfinite(widthMm) || !std::isfinite(heightMm))
        return 0;
    const double dotsPerMm = 203.0 / 25.4;
    // 203 dpi is about 7.99 dots per mm, and each side is rounded up. For example, 100 x 150 mm
    // gives 800 x 1199 = 959,200 pixels, * 8 = 7,673,600 bytes. The 1e12 cap keeps the cast in
    // range.
    const double pixels = std::min(1e12, std::ceil(widthMm * dotsPerMm) * std::ceil(heightMm * dotsPerMm));
    return static_cast<std::int64_t>(pixels) * kFittedBytesPerPixel;
}

std::int64_t ConversionBudget::pdfPageCost(double dpi)
{
    constexpr double kA4WidthInches = 210.0 / 25.4;
    constexpr double kA4HeightInches = 297.0 / 25.4;
    constexpr double kMaxPagePixels = 64.0 * 1024 * 1024;
    // A zero, negative or NaN dpi is charged only the label raster.
    if (!(dpi > 0))
        return kLabelBytes;
    // At 203 dpi an A4 page is about 1678 x 2374, roughly 3.98 million pixels. The cap of 64 Mi
    // pixels bounds very high dpi values.
    const double pixels = std::min(kMaxPagePixels, kA4WidthInches * dpi * kA4HeightInches * dpi);
    return imageCost(static_cast<std::int64_t>(pixels));
}

QCoro::Task<ConversionBudget::Reservation> ConversionBudget::reserve(std::int64_t bytes)
{
    // Above the whole budget: take all of it, so the conversion runs with nothing beside it.
    bytes = std::clamp<std::int64_t>(bytes, 1, m_limit);
    // The fast path is taken only when no one is queued; otherwise a newcomer that fits would pass
    // earlier waiters.
    if (m_waiters.empty() && m_reserved + bytes <= m_limit) {
        m_reserved += bytes;
        co_return Reservation(this, bytes);
    }
    // When the queue is full the request is refused straight away instead of waiting.
    if (static_cast<int>(m_waiters.size()) >= kMaxWaiting)
        throw ConversionBusy(retryAfterFor(m_maxWait));

    // The waiter is shared by the queue, this coroutine and the queued lambda in _grantWaiters, so
    // its signal object outlives whichever lets go first.
    auto waiter = std::make_shared<Waiter>();
    waiter->bytes = bytes;
    m_waiters.push_back(waiter);
    if (!waiter->granted)
        co_await qCoro(&waiter->signal, &ConversionBudgetWaiter::granted, m_maxWait);
    // The flag decides the outcome, not which event woke the coroutine. A grant made just as the
    // wait ended has already counted its bytes in m_reserved, so that reservation must be
    // returned.
    if (!waiter->granted) {
        std::erase(m_waiters, waiter);
        // The one behind may fit now that this one no longer blocks the line.
        _grantWaiters();
        throw ConversionBusy(retryAfterFor(m_maxWait));
    }
    co_return Reservation(this, bytes);
}

void ConversionBudget::_release(std::int64_t bytes)
{
    // Clamped at zero so the reserved count never goes negative.
    m_reserved = std::max<std::int64_t>(0, m_reserved - bytes);
    _grantWaiters();
}

void ConversionBudget::_grantWaiters()
{
    // Strictly in arrival order, so a big conversion is not passed over for ever by small ones.
    while (!m_waiters.empty()) {
        const std::shared_ptr<Waiter> head = m_waiters.front();
        // configure may have lowered the limit since this waiter queued, so its request is cut to
        // fit. It is stored back below so the Reservation later returns the same amount.
        const std::int64_t bytes = std::min(head->bytes, m_limit);
        // The queue stops at the first waiter that does not fit, even if later ones would fit.
        if (m_reserved + bytes > m_limit)
            break;
        m_waiters.pop_front();
        head->bytes = bytes;
        // The flag is set before the queued emit so the resumed coroutine sees the grant.
        head->granted = true;
        m_reserved += bytes;
        // Woken from the event loop, not from inside whatever released the memory.
        QMetaObject::invokeMethod(&head->signal, [head] { emit head->signal.granted(); }, Qt::QueuedConnection);
    }
}

// The source is left empty so its destructor releases nothing.
ConversionBudget::Reservation::Reservation(Reservation&& other) noexcept
    : m_budget(std::exchange(other.m_budget, nullptr)), m_bytes(std::exchange(other.m_bytes, 0))
{
}

ConversionBudget::Reservation& ConversionBudget::Reservation::operator=(Reservation&& other) noexcept
{
    if (this != &other) {
        // The bytes already held are released first, so none of them leak when others are taken
        // over.
        release();
        m_budget = std::exchange(other.m_budget, nullptr);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

ConversionBudget::Reservation::~Reservation()
{
    release();
}

void ConversionBudget::Reservation::release()
{
    // The exchange makes release idempotent: a second call, or the destructor after an explicit
    // release, finds a null budget.
    if (auto* budget = std::exchange(m_budget, nullptr))
        budget->_release(std::exchange(m_bytes, 0));
}
