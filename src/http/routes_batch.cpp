// Multi-image print routes: a JSON batch of Base64 label images is converted to the default
// printer's language and every page is handed, in order, to the default printer's cluster,
// whose leader prints it.
#include "http/http_api_server.h"
#include "http/printer_warning.h"
#include "http/route_support.h"
#include "logging/exception_text.h"

#include "catalog/printer_brand_service.h"
#include "async/off_loop.h"
#include "http/body_decoding.h"
#include "journal/job_journal.h"
#include "logging/app_logger.h"
#include "logging/crash_guard.h"
#include "logging/log_sanitizer.h"
#include "logging/error_logger.h"
#include "logging/log_output.h"
#include "printers/printer_service.h"
#include "printers/printer_status_service.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFutureWatcher>
#include <QPromise>
#include <QRandomGenerator>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>

namespace {

using routes::tag;
using routes::headerOrDash;

using json = nlohmann::ordered_json;

const QString kCategory = QStringLiteral("http_api");
// Each page of the label endpoint must be converted within this time of the request's start.
constexpr std::chrono::milliseconds kPageConversionLimit{20000};
// Pages of one label batch converting at the same time.
constexpr int kPagesInFlight = 8;

QString jsonText(const json& value)
{
    return QString::fromStdString(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Kind of a JSON value as the error answers name it.
QString kindOf(const json& value)
{
    if (value.is_string())
        return QStringLiteral("texto");
    if (value.is_number())
        return QStringLiteral("número");
    if (value.is_boolean())
        return QStringLiteral("booleano");
    if (value.is_object())
        return QStringLiteral("objeto");
    if (value.is_array())
        return QStringLiteral("lista");
    return QStringLiteral("nulo");
}

QString ms(const QElapsedTimer& timer)
{
    return QString::number(timer.elapsed());
}

bool isBase64Char(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' || u == '/';
}

QString keepOnly(const QString& text, bool (*keep)(QChar))
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        if (keep(c))
            out += c;
    return out;
}

bool isBase64CharOrPad(QChar c)
{
    return isBase64Char(c) || c == QLatin1Char('=');
}

QString padToFour(QString text)
{
    while (text.size() % 4 != 0)
        text += QLatin1Char('=');
    return text;
}

// A Base64 text that does not decode, and where.
class Base64Error : public std::runtime_error {
public:
    Base64Error(qsizetype position, const QString& message)
        : std::runtime_error(QStringLiteral("%1 (posição %2)").arg(message).arg(position).toStdString())
        , position(position)
        , reason(message)
    {
    }
    qsizetype position;
    QString reason;
};

// Standard Base64 with its padding: letters, digits, "+" and "/", a length that is a multiple
// of four, and at most two "=" at the very end.
QByteArray decodeBase64(const QString& text)
{
    qsizetype dataEnd = text.size();
    while (dataEnd > 0 && text[dataEnd - 1] == QLatin1Char('='))
        --dataEnd;
    for (qsizetype i = 0; i < dataEnd; ++i)
        if (!isBase64Char(text[i]))
            throw Base64Error(i, QStringLiteral("Caractere inválido"));
    if (text.size() - dataEnd > 2)
        throw Base64Error(dataEnd, QStringLiteral("Padding inválido"));
    if (text.size() % 4 != 0)
        throw Base64Error(text.size(), QStringLiteral("Comprimento inválido, deve ser múltiplo de quatro"));
    return QByteArray::fromBase64(text.toLatin1());
}

// The language of the default printer: its own, else its catalog entry's.
std::optional<QString> printerLanguage(const PrinterDevice& printer)
{
    if (const std::optional<QString> own = printer.effectiveLanguage())
        return own;
    const std::optional<PrinterBrandInfo> info =
        PrinterBrandService::instance().findBrandInfo(printer.name, printer.model.isEmpty() ? std::nullopt : std::optional(printer.model));
    if (info && info->linguagem && !info->linguagem->isEmpty())
        return info->linguagem;
    return std::nullopt;
}

bool isPplaLanguage(const std::optional<QString>& language)
{
    return language && language->toUpper().contains(QLatin1String("PPLA"));
}

std::optional<PrinterDevice> currentDefaultPrinter()
{
    auto& printers = PrinterService::instance();
    printers.reloadFromStore();
    return printers.defaultPrinter();
}

// --- label endpoint

// A label size member: a number, or null / absent for the default.
std::optional<double> sizeMember(const json& pageSize, const char* key)
{
    const auto it = pageSize.find(key);
    if (it == pageSize.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number())
        throw std::runtime_error(std::string("pageSizeMm.") + key + " deve ser um número (recebido: " + kindOf(*it).toStdString() + ")");
    return it->get<double>();
}

// A label size member as the request wrote it (60 stays 60, 60.5 stays 60.5).
QString sizeText(const json& pageSize, const char* key)
{
    const auto it = pageSize.find(key);
    return it == pageSize.end() ? QStringLiteral("null") : jsonText(*it);
}

struct LabelPageJob {
    QString tag;
    int index = 0;
    QString text;
    bool ppla = false;
    std::optional<double> heightMm;
    std::optional<double> widthMm;
};

// One page, detached from the request: the request stops waiting after the time limit, the
// conversion itself runs to its end on its own service object.
// The bytes of one label image: the Base64 after a data URL's comma, cleaned and decoded.
QByteArray decodeLabelImage(QString data, const QString& tag, int index)
{
    if (const qsizetype comma = data.indexOf(QLatin1Char(',')); comma >= 0) {
        const QString prefix = data.left(comma);
        if (!prefix.contains(QLatin1String("image/webp")))
            AppLogger::w(tag + QStringLiteral("label-print: image %1 has non-webp prefix: ").arg(index) + prefix, kCategory);
        data = data.mid(comma + 1);
    }
    return decodeBase64(padToFour(keepOnly(data.trimmed(), isBase64CharOrPad)));
}

QCoro::Task<> convertLabelPage(std::shared_ptr<ApiService> api, std::shared_ptr<QPromise<QByteArray>> promise, LabelPageJob page)
{
    try {
        // A large image is cleaned and decoded on a worker.
        auto decoding = [text = page.text, tag = page.tag, index = page.index] { return decodeLabelImage(text, tag, index); };
        QByteArray bytes = co_await bodydecoding::runOffLoopWhenLarge(page.text.size(), std::move(decoding));
        AppLogger::d(page.tag + QStringLiteral("label-print: image %1 decoded bytes=%2").arg(page.index).arg(bytes.size()), kCategory);
        QByteArray result;
        if (page.ppla) {
            QByteArray pcx = co_await api->convertImageToPcx(std::move(bytes));
            result = co_await api->wrapPcxIntoPpla(std::move(pcx), page.heightMm, page.widthMm);
        } else {
            result = co_await api->convertImageToPrinterProtocol(std::move(bytes), QStringLiteral("zpl"), page.heightMm, page.widthMm);
        }
        promise->addResult(std::move(result));
    } catch (...) {
        promise->setException(std::current_exception());
    }
    promise->finish();
}

// The converted page, or the conversion's error; a page still converting at `deadline`
// fails with a time-out.
QCoro::Task<QByteArray> awaitPage(QFuture<QByteArray> future, int index, std::chrono::steady_clock::time_point deadline)
{
    if (!future.isFinished()) {
        QFutureWatcher<QByteArray> watcher;
        watcher.setFuture(future);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() > 0 && !future.isFinished())
            co_await qCoro(&watcher, &QFutureWatcherBase::finished, left);
    }
    if (!future.isFinished())
        throw std::runtime_error(QStringLiteral("A conversão da imagem %1 excedeu o tempo limite de %2 segundos")
                                     .arg(index)
                                     .arg(kPageConversionLimit.count() / 1000)
                                     .toStdString());
    co_return future.result();
}

// The image texts of a label batch: strings as they are, anything else as its JSON text.
QStringList labelTexts(const json& images, const QString& p)
{
    QStringList texts;
    for (const json& item : images) {
        if (item.is_null())
            continue;
        if (item.is_string()) {
            texts << QString::fromStdString(item.get<std::string>());
        } else {
            AppLogger::w(p + QStringLiteral("label-print: image item converted from ") + kindOf(item) + QStringLiteral(" to String"), kCategory);
            texts << jsonText(item);
        }
    }
    return texts;
}

// --- both endpoints

// Parsing a large batch takes a while: off the event loop, refused early when it carries
// too many images.
QCoro::Task<json> decodeBatchOffLoop(const HttpRequest& request, int maxPages)
{
    // Only what the decoder reads goes to the worker. The document comes back behind a
    // pointer: the awaited future hands out copies of its result, and a copy of a document
    // of tens of megabytes would be made on the loop. The future is named before it is
    // awaited: a temporary inside the co_await expression is not safe with this compiler.
    auto decoding = offloop::run([bare = bodydecoding::bareCopy(request), maxPages] {
        return std::make_shared<json>(bodydecoding::decodeBatchBody(bare, maxPages));
    });
    const std::shared_ptr<json> body = co_await decoding;
    co_return std::move(*body);
}

// Room in the leader's queue for `pages` more jobs; otherwise the 503 answer. A follower
// queues nothing, so it always has room.
std::optional<HttpResponse> refuseWhenQueueFull(const Coordinator& coordinator, qsizetype pages, int limit, const QString& p)
{
    const int queued = coordinator.queue().queuedCount();
    if (queued + pages <= limit)
        return std::nullopt;
    AppLogger::w(p + QStringLiteral("print queue: %1 trabalhos na fila + %2 novos passam do limite de %3").arg(queued).arg(pages).arg(limit),
                 kCategory);
    const auto ahead = std::chrono::duration_cast<std::chrono::seconds>(queued * LeaderPrintQueue::workerInterval).count();
    return routes::printQueueFull(queued, limit, static_cast<int>(std::clamp<qint64>(ahead, 1, 600)));
}

// Hands one page to the cluster. On the leader the page is journaled as queued now and its
// row filled in when the queue prints it; a follower keeps nothing, so it journals nothing.
QCoro::Task<QueueResult> submitPage(Coordinator& coordinator, QString jobId, QByteArray bytes, const PrinterDevice& printer,
                                    PrintJobContext context)
{
    JobJournal* journal = PrinterService::instance().jobJournal();
    const QString journalId = journal && coordinator.isLeader() ? JobJournal::newId() : QString();
    const QueueResult result = co_await coordinator.submitPrintJob(jobId, bytes, journalId);
    if (journalId.isEmpty() || !result.accepted)
        co_return result;
    const std::optional<QueueJob> pending = coordinator.queue().pendingJob(jobId);
    if (!pending || pending->journalId != journalId)
        co_return result; // an update of a page already queued: its own row stays
    JournalEntry entry;
    entry.id = journalId;
    entry.printerName = printer.name;
    entry.printerAddress = printer.address;
    entry.printerType = printerTypeText(printer.type);
    entry.printerLanguage = printer.effectiveLanguage().value_or(QString());
    entry.source = QStringLiteral("cluster");
    entry.route = context.route;
    entry.origin = context.origin;
    entry.pages = 1;
    entry.status = QStringLiteral("queued");
    entry.data = std::move(bytes);
    journal->record(std::move(entry));
    co_return result;
}

// --- PNG endpoint

const QString kBadBracket = QStringLiteral("\"]=");

// The leading run of Base64 characters with at most two "=" after it, when the whole text is
// on one line; otherwise nothing is cut here (the next step drops the stray characters).
QString leadingBase64Run(const QString& text)
{
    for (const QChar c : text)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x2028) || c == QChar(0x2029))
            return text;
    qsizetype end = 0;
    while (end < text.size() && isBase64Char(text[end]))
        ++end;
    for (int pad = 0; pad < 2 && end < text.size() && text[end] == QLatin1Char('='); ++pad)
        ++end;
    return text.left(end);
}

void savePplaCopy(const QByteArray& job)
{
    // A copy of what went to the printer, for the operator to inspect.
    const QString path = QStringLiteral("temp/ppla_%1.txt").arg(QDateTime::currentMSecsSinceEpoch());
    QString line;
    if (!QDir().mkpath(QStringLiteral("temp"))) {
        line = QStringLiteral("[PrinterService] Falha ao salvar PPLA em temp: não foi possível criar a pasta temp");
    } else {
        QFile file(path);
        const QByteArray text = QString::fromLatin1(job).toUtf8();
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size() && file.flush())
            line = QStringLiteral("[PrinterService] PPLA salvo em %1 (%2B)").arg(path).arg(job.size());
        else
            line = QStringLiteral("[PrinterService] Falha ao salvar PPLA em temp: ") + file.errorString();
    }
    printConsoleLine(line);
}

QString hexHeader(const QByteArray& bytes)
{
    QStringList parts;
    for (qsizetype i = 0; i < 8 && i < bytes.size(); ++i)
        parts << QStringLiteral("0x%1").arg(quint8(bytes[i]), 2, 16, QLatin1Char('0'));
    return parts.join(QLatin1Char(' '));
}

bool hasPngSignature(const QByteArray& bytes)
{
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    return bytes.startsWith(signature);
}

// The image texts of a multi_png batch: strings as they are, lists of byte values as their
// Base64, anything else as its JSON text.
QStringList multiPngTexts(const json& images, const QString& p)
{
    QStringList texts;
    for (const json& item : images) {
        if (item.is_null())
            continue;
        if (item.is_string()) {
            texts << QString::fromStdString(item.get<std::string>());
            continue;
        }
        if (item.is_array()) {
            AppLogger::w(p + QStringLiteral("multi_png: item do array é lista, tentando converter para String..."), kCategory);
            try {
                bool allIntegers = true;
                for (const json& e : item)
                    allIntegers = allIntegers && e.is_number_integer();
                if (allIntegers) {
                    QByteArray bytes;
                    bytes.reserve(qsizetype(item.size()));
                    for (const json& e : item) {
                        const qint64 v = e.is_number_unsigned() ? qint64(std::min<std::uint64_t>(e.get<std::uint64_t>(), 256)) : e.get<qint64>();
                        if (v < 0 || v > 255)
                            throw std::runtime_error("valor fora do intervalo de um byte: " + e.dump());
                        bytes.append(char(v));
                    }
                    texts << QString::fromLatin1(bytes.toBase64());
                    AppLogger::i(p + QStringLiteral("multi_png: lista de bytes -> base64"), kCategory);
                } else {
                    texts << jsonText(item);
                    AppLogger::w(p + QStringLiteral("multi_png: lista convertida para JSON string"), kCategory);
                }
            } catch (...) {
                AppLogger::e(p + QStringLiteral("multi_png: erro ao converter lista para string"), exceptionText(std::current_exception()),
                             kCategory);
            }
            continue;
        }
        AppLogger::w(p + QStringLiteral("multi_png: item convertido para String tipo=") + kindOf(item), kCategory);
        texts << jsonText(item);
    }
    return texts;
}

// A multi_png image text, cleaned of the damage Base64 texts pick up on their way here
// and decoded; on failure, where it failed and the text as last tried.
struct DecodedImage {
    QByteArray bytes;
    std::optional<Base64Error> failure;
    QString text;
};

DecodedImage decodeMultiPngImage(QString text, const QString& p)
{
    // Repairs for Base64 texts damaged on their way here.
    if (text.contains(QLatin1Char(','))) {
        AppLogger::d(p + QStringLiteral("multi_png: data-url prefixo detectado"), kCategory);
        const QString prefix = text.left(text.indexOf(QLatin1Char(',')));
        text = text.mid(text.lastIndexOf(QLatin1Char(',')) + 1);
        AppLogger::d(p + QStringLiteral("multi_png: prefixo=") + prefix, kCategory);
    }
    text = text.trimmed();
    if (text.contains(kBadBracket)) {
        AppLogger::w(p + QStringLiteral("multi_png: problema específico de formatação \"]="), kCategory);
        text.remove(kBadBracket + QLatin1Char('='));
        text.remove(kBadBracket);
    }
    const QString run = leadingBase64Run(text);
    if (run != text) {
        AppLogger::w(p + QStringLiteral("multi_png: caracteres extras removidos do base64"), kCategory);
        text = run;
    }
    if (std::any_of(text.begin(), text.end(), [](QChar c) { return !isBase64CharOrPad(c); })) {
        AppLogger::w(p + QStringLiteral("multi_png: removendo caracteres inválidos do base64"), kCategory);
        text = keepOnly(text, isBase64CharOrPad);
    }
    if (text.size() % 4 != 0) {
        AppLogger::w(p + QStringLiteral("multi_png: corrigindo padding base64"), kCategory);
        text = padToFour(text);
    }
    AppLogger::d(p + QStringLiteral("multi_png: base64 limpo len=%1").arg(text.size()), kCategory);
    if (text.size() > 100)
        AppLogger::d(p + QStringLiteral("multi_png: amostra=") + text.left(50) + QStringLiteral("...") + text.right(50), kCategory);

    QByteArray bytes;
    std::optional<Base64Error> decodeFailure;
    AppLogger::d(p + QStringLiteral("multi_png: decodificando base64..."), kCategory);
    try {
        QElapsedTimer decodeTimer;
        decodeTimer.start();
        bytes = decodeBase64(text);
        AppLogger::i(p + QStringLiteral("multi_png: base64 decodificado bytes=%1 em %2ms").arg(bytes.size()).arg(decodeTimer.elapsed()),
                     kCategory);
    } catch (const Base64Error&) {
        AppLogger::w(p + QStringLiteral("multi_png: falha primeira decodificacao, limpeza agressiva..."), kCategory);
        text = keepOnly(text, isBase64CharOrPad);
        AppLogger::d(p + QStringLiteral("multi_png: base64 após limpeza agressiva len=%1").arg(text.size()), kCategory);
        text = padToFour(text);
        AppLogger::d(p + QStringLiteral("multi_png: tentando decodificar novamente..."), kCategory);
        try {
            bytes = decodeBase64(text);
            AppLogger::i(p + QStringLiteral("multi_png: base64 decodificado após limpeza bytes=%1").arg(bytes.size()), kCategory);
        } catch (const Base64Error& again) {
            decodeFailure = again;
        }
    }
    return {std::move(bytes), std::move(decodeFailure), std::move(text)};
}

} // namespace

QCoro::Task<HttpResponse> HttpApiServer::_handleLabelToPrinterCode(HttpRequest& request)
{
    const QString p = tag(request);
    QElapsedTimer total;
    total.start();
    std::exception_ptr failure;
    try {
        AppLogger::i(p + QStringLiteral("label-print: request received"), kCategory);
        AppLogger::d(p + QStringLiteral("label-print: ct=") + headerOrDash(request, QStringLiteral("content-type")) + QStringLiteral(" ce=")
                         + headerOrDash(request, QStringLiteral("content-encoding")),
                     kCategory);

        AppLogger::d(p + QStringLiteral("label-print: decoding body..."), kCategory);
        QElapsedTimer timer;
        timer.start();
        json body;
        std::optional<QString> decodeError;
        std::optional<QString> tooManyImages;
        try {
            body = co_await decodeBatchOffLoop(request, m_limits.maxBatchPages);
        } catch (const bodydecoding::TooManyImages& e) {
            tooManyImages = exceptionText(e);
        } catch (...) {
            decodeError = exceptionText(std::current_exception());
        }
        if (tooManyImages)
            co_return HttpResponse::jsonError(400, QStringLiteral("Imagens demais no lote"), *tooManyImages);
        if (decodeError) {
            AppLogger::e(p + QStringLiteral("label-print: body decode error"), decodeError, kCategory);
            ErrorLogger::logError(kCategory, decodeError, QStringLiteral("Erro ao decodificar corpo label-print"));
            co_return HttpResponse::jsonError(400, QStringLiteral("Erro no processamento da requisição"), *decodeError);
        }
        AppLogger::i(p + QStringLiteral("label-print: body decoded in ") + ms(timer) + QStringLiteral("ms"), kCategory);

        const auto images = body.find("images");
        if (images == body.end() || images->is_null()) {
            AppLogger::w(p + QStringLiteral("label-print: campo \"images\" ausente ou nulo"), kCategory);
            co_return HttpResponse::jsonError(400, QStringLiteral("Campo obrigatório ausente"),
                                              QStringLiteral("O campo \"images\" é obrigatório e não pode ser nulo"));
        }
        if (!images->is_array()) {
            AppLogger::w(p + QStringLiteral("label-print: campo \"images\" não é lista (") + kindOf(*images) + QLatin1Char(')'), kCategory);
            co_return HttpResponse::jsonError(400, QStringLiteral("Campo inválido"),
                                              QStringLiteral("O campo \"images\" deve ser um array (recebido: ") + kindOf(*images)
                                                  + QLatin1Char(')'));
        }
        if (images->empty()) {
            AppLogger::w(p + QStringLiteral("label-print: array de imagens vazio"), kCategory);
            co_return HttpResponse::jsonError(400, QStringLiteral("Nenhuma imagem fornecida"),
                                              QStringLiteral("O array \"images\" não pode ser vazio"));
        }

        std::optional<double> widthMm;
        std::optional<double> heightMm;
        const auto metadata = body.find("metadata");
        if (metadata == body.end() || metadata->is_null()) {
            AppLogger::w(p + QStringLiteral("label-print: metadata field missing"), kCategory);
        } else {
            AppLogger::i(p + QStringLiteral("label-print: metadata=") + logsafe::value(jsonText(*metadata)), kCategory);
            if (!metadata->is_object())
                throw std::runtime_error("\"metadata\" deve ser um objeto (recebido: " + kindOf(*metadata).toStdString() + ")");
            const auto pageSize = metadata->find("pageSizeMm");
            if (pageSize != metadata->end() && pageSize->is_object()) {
                widthMm = sizeMember(*pageSize, "width");
                heightMm = sizeMember(*pageSize, "height");
                AppLogger::i(p + QStringLiteral("label-print: pageSizeMm w=") + sizeText(*pageSize, "width") + QStringLiteral(" h=")
                                 + sizeText(*pageSize, "height"),
                             kCategory);
            }
        }

        const std::optional<PrinterDevice> printer = currentDefaultPrinter();
        if (!printer) {
            AppLogger::w(p + QStringLiteral("label-print: nenhuma impressora padrão configurada"), kCategory);
            co_return HttpResponse::jsonError(503, QStringLiteral("Impressora não configurada"),
                                              QStringLiteral("Nenhuma impressora padrão definida. Configure uma impressora antes de imprimir."));
        }
        AppLogger::i(p + QStringLiteral("label-print: printer=") + printer->name, kCategory);
        PrinterStatusService::instance().refreshInBackground(*printer);
        const std::optional<QString> language = printerLanguage(*printer);
        const bool ppla = isPplaLanguage(language);
        const QString protocol = ppla ? QStringLiteral("ppla") : QStringLiteral("zpl");
        AppLogger::i(p + QStringLiteral("label-print: language=") + language.value_or(QStringLiteral("unknown")) + QStringLiteral(" protocol=")
                         + protocol,
                     kCategory);

        // Taking the texts out of a large document happens on a worker, which also frees it.
        auto taking = [list = std::make_shared<json>(std::move(*images)), p] { return labelTexts(*list, p); };
        const QStringList texts = co_await bodydecoding::runOffLoopWhenLarge(request.body.size(), std::move(taking));
        AppLogger::i(p + QStringLiteral("label-print: converting %1 images in parallel (protocol=%2)").arg(texts.size()).arg(protocol), kCategory);

        // Pages convert side by side, a few at a time so that a big batch neither floods the
        // workers nor holds the memory of every page at once; all share one deadline.
        timer.restart();
        const auto deadline = std::chrono::steady_clock::now() + kPageConversionLimit;
        const auto api = std::make_shared<ApiService>();
        QList<QFuture<QByteArray>> conversions;
        auto startPage = [&](int i) {
            auto promise = std::make_shared<QPromise<QByteArray>>();
            promise->start();
            conversions << promise->future();
            CrashGuard::detach(convertLabelPage(api, promise, LabelPageJob{p, i, texts[i], ppla, heightMm, widthMm}),
                               QStringLiteral("label_page_conversion"));
        };
        QList<QByteArray> pages;
        std::exception_ptr conversionFailure;
        for (int i = 0; i < texts.size() && !conversionFailure; ++i) {
            while (conversions.size() < texts.size() && conversions.size() < i + kPagesInFlight)
                startPage(int(conversions.size()));
            try {
                pages << co_await awaitPage(conversions[i], i, deadline);
            } catch (...) {
                conversionFailure = std::current_exception();
            }
        }
        if (std::optional<HttpResponse> busy = routes::busyAnswer(conversionFailure))
            co_return *busy;
        const std::optional<QString> conversionError =
            conversionFailure ? std::optional<QString>(exceptionText(conversionFailure)) : std::nullopt;
        if (conversionError) {
            AppLogger::e(p + QStringLiteral("label-print: conversion failed"), conversionError, kCategory);
            co_return HttpResponse::jsonError(400, QStringLiteral("Falha na conversão de imagem"), *conversionError);
        }
        AppLogger::i(p + QStringLiteral("label-print: %1 images converted in %2ms").arg(pages.size()).arg(timer.elapsed()), kCategory);

        Coordinator& coordinator = _cluster().coordinatorForDefaultPrinter();
        if (std::optional<HttpResponse> full = refuseWhenQueueFull(coordinator, pages.size(), m_limits.maxQueuedPrintJobs, p))
            co_return *full;
        const QString jobId = QStringLiteral("label-print-%1-%2")
                                  .arg(QDateTime::currentMSecsSinceEpoch())
                                  .arg(QRandomGenerator::global()->bounded(65535), 4, 16, QLatin1Char('0'));
        AppLogger::i(p + QStringLiteral("label-print: submitting %1 pages sequentially, jobId=%2").arg(pages.size()).arg(jobId), kCategory);
        timer.restart();
        for (int i = 0; i < pages.size(); ++i) {
            const QueueResult result = co_await submitPage(coordinator, jobId + QStringLiteral("_p") + QString::number(i), pages[i], *printer,
                                                           routes::jobContext(request, QStringLiteral("cluster")));
            AppLogger::i(p + QStringLiteral("label-print: page %1 submitted, status=%2 msg=\"%3\"").arg(i).arg(result.status, result.message),
                         kCategory);
        }
        AppLogger::i(p + QStringLiteral("label-print: all pages submitted in ") + ms(timer) + QStringLiteral("ms"), kCategory);
        AppLogger::i(p + QStringLiteral("label-print: completed in %1ms, pages=%2").arg(total.elapsed()).arg(pages.size()), kCategory);

        json answer;
        answer["ok"] = true;
        answer["jobId"] = jobId.toStdString();
        answer["pagesReceived"] = pages.size();
        answer["status"] = "queued";
        routes::addPrinterWarning(answer, *printer, p + QStringLiteral("label-print"));
        co_return HttpResponse::json(200, answer);
    } catch (...) {
        failure = std::current_exception();
    }
    const QString error = exceptionText(failure);
    AppLogger::e(p + QStringLiteral("label-print: unexpected error"), error, kCategory);
    ErrorLogger::logError(kCategory, error, QStringLiteral("Erro inesperado label-print"));
    co_return HttpResponse::jsonError(500, QStringLiteral("Erro interno"), error);
}

QCoro::Task<HttpResponse> HttpApiServer::_handleMultipleBmpToZplAndPrint(HttpRequest& request)
{
    const QString p = tag(request);
    QElapsedTimer total;
    total.start();
    std::exception_ptr failure;
    try {
        AppLogger::i(p + QStringLiteral("multi_png: requisicao recebida"), kCategory);
        AppLogger::d(p + QStringLiteral("multi_png: ct=") + headerOrDash(request, QStringLiteral("content-type")) + QStringLiteral(" ce=")
                         + headerOrDash(request, QStringLiteral("content-encoding")),
                     kCategory);

        AppLogger::d(p + QStringLiteral("multi_png: decodificando corpo..."), kCategory);
        QElapsedTimer timer;
        timer.start();
        json body;
        std::optional<QString> decodeError;
        std::optional<QString> tooManyImages;
        try {
            body = co_await decodeBatchOffLoop(request, m_limits.maxBatchPages);
        } catch (const bodydecoding::TooManyImages& e) {
            tooManyImages = exceptionText(e);
        } catch (...) {
            decodeError = exceptionText(std::current_exception());
        }
        if (tooManyImages)
            co_return HttpResponse::jsonError(400, QStringLiteral("Imagens demais no lote"), *tooManyImages);
        if (decodeError) {
            AppLogger::e(p + QStringLiteral("multi_png: erro ao decodificar corpo"), decodeError, kCategory);
            ErrorLogger::logError(kCategory, decodeError, QStringLiteral("Erro ao decodificar corpo multi_png"));
            co_return HttpResponse::jsonError(400, QStringLiteral("Erro no processamento da requisição"), *decodeError);
        }
        AppLogger::i(p + QStringLiteral("multi_png: corpo decodificado em ") + ms(timer) + QStringLiteral("ms"), kCategory);

        QStringList keys;
        for (const auto& [key, value] : body.items())
            keys << QString::fromStdString(key);
        AppLogger::d(p + QStringLiteral("multi_png: verificando campos, keys=") + keys.join(QStringLiteral(", ")), kCategory);
        const auto images = body.find("images");
        if (images == body.end() || images->is_null()) {
            AppLogger::w(p + QStringLiteral("multi_png: campo \"images\" ausente ou nulo"), kCategory);
            co_return HttpResponse::jsonError(400, QStringLiteral("Campo obrigatório ausente"),
                                              QStringLiteral("O campo \"images\" é obrigatório e não pode ser nulo"));
        }
        if (!images->is_array()) {
            const QString kind = kindOf(*images);
            AppLogger::w(p + QStringLiteral("multi_png: campo \"images\" não é lista (") + kind + QLatin1Char(')'), kCategory);
            json answer;
            answer["error"] = "Campo inválido";
            answer["message"] = (QStringLiteral("O campo \"images\" deve ser um array (recebido: ") + kind + QLatin1Char(')')).toStdString();
            answer["received_type"] = kind.toStdString();
            co_return HttpResponse::json(400, answer);
        }

        // Taking the texts out of a large document happens on a worker, which also frees it.
        auto taking = [list = std::make_shared<json>(std::move(*images)), p] { return multiPngTexts(*list, p); };
        const QStringList texts = co_await bodydecoding::runOffLoopWhenLarge(request.body.size(), std::move(taking));
        AppLogger::i(p + QStringLiteral("multi_png: imagens válidas=%1").arg(texts.size()), kCategory);
        if (texts.isEmpty()) {
            AppLogger::w(p + QStringLiteral("multi_png: array de imagens vazio/sem dados válidos"), kCategory);
            co_return HttpResponse::jsonError(400, QStringLiteral("Nenhuma imagem válida fornecida"),
                                              QStringLiteral("Forneça pelo menos uma imagem válida no array \"images\""));
        }

        const std::optional<PrinterDevice> printer = currentDefaultPrinter();
        if (!printer) {
            AppLogger::w(p + QStringLiteral("multi_png: nenhuma impressora padrão encontrada"), kCategory);
            co_return HttpResponse::jsonError(400, QStringLiteral("Nenhuma impressora padrão configurada"),
                                              QStringLiteral("Configure uma impressora padrão antes de usar este endpoint"));
        }
        AppLogger::i(p + QStringLiteral("multi_png: impressora padrão=") + printer->name, kCategory);
        PrinterStatusService::instance().refreshInBackground(*printer);
        const std::optional<QString> language = printerLanguage(*printer);
        const bool ppla = isPplaLanguage(language);
        AppLogger::d(p + QStringLiteral("multi_png: linguagem=") + language.value_or(QStringLiteral("desconhecida")) + QStringLiteral(" isPPLA=")
                         + (ppla ? QStringLiteral("true") : QStringLiteral("false")),
                     kCategory);
        AppLogger::i(p + QStringLiteral("multi_png: iniciando processamento de imagens"), kCategory);

        Coordinator& coordinator = _cluster().coordinatorForDefaultPrinter();
        if (std::optional<HttpResponse> full = refuseWhenQueueFull(coordinator, texts.size(), m_limits.maxQueuedPrintJobs, p))
            co_return *full;
        QStringList details;
        int accepted = 0;
        const int count = int(texts.size());
        for (int index = 0; index < count; ++index) {
            const int n = index + 1;
            const QString label = QStringLiteral("Imagem %1: ").arg(n);
            QElapsedTimer imageTimer;
            imageTimer.start();
            QString text = texts[index];
            AppLogger::d(p + QStringLiteral("multi_png: processando imagem %1/%2").arg(n).arg(count), kCategory);
            AppLogger::d(p + QStringLiteral("multi_png: base64 len=%1").arg(text.size()), kCategory);

            // Cleaning and decoding a large text happen on a worker.
            auto decoding = [text, p] { return decodeMultiPngImage(text, p); };
            DecodedImage decoded = co_await bodydecoding::runOffLoopWhenLarge(text.size(), std::move(decoding));
            QByteArray bytes = std::move(decoded.bytes);
            const std::optional<Base64Error> decodeFailure = std::move(decoded.failure);
            text = std::move(decoded.text);
            if (decodeFailure) {
                AppLogger::e(p + QStringLiteral("multi_png: erro ao decodificar base64"), QString::fromUtf8(decodeFailure->what()), kCategory);
                const qsizetype pos = decodeFailure->position;
                AppLogger::w(p + QStringLiteral("multi_png: detalhes FormatException pos=%1 msg=%2").arg(pos).arg(decodeFailure->reason), kCategory);
                if (pos >= 0 && pos < text.size()) {
                    const qsizetype from = std::max<qsizetype>(0, pos - 10);
                    const qsizetype to = std::min<qsizetype>(text.size(), pos + 10);
                    AppLogger::d(p + QStringLiteral("multi_png: contexto=\"") + text.mid(from, to - from) + QLatin1Char('"'), kCategory);
                }
                details << label + QStringLiteral("Base64 inválido - ") + QString::fromUtf8(decodeFailure->what());
                continue;
            }

            AppLogger::d(p + QStringLiteral("multi_png: validando cabeçalho PNG"), kCategory);
            if (bytes.size() < 8) {
                AppLogger::w(p + QStringLiteral("multi_png: dados muito pequenos para PNG (%1 bytes)").arg(bytes.size()), kCategory);
                details << label + QStringLiteral("Dados muito pequenos para ser PNG");
                continue;
            }
            AppLogger::d(p + QStringLiteral("multi_png: header=") + hexHeader(bytes), kCategory);
            if (!hasPngSignature(bytes)) {
                AppLogger::w(p + QStringLiteral("multi_png: cabeçalho PNG inválido"), kCategory);
                details << label + QStringLiteral("Formato PNG inválido");
                continue;
            }
            AppLogger::i(p + QStringLiteral("multi_png: cabeçalho PNG válido"), kCategory);

            const QString jobId = QStringLiteral("multi_%1_%2_%3").arg(request.reqId()).arg(index).arg(QDateTime::currentMSecsSinceEpoch());
            if (ppla) {
                AppLogger::d(p + QStringLiteral("multi_png: convertendo PNG->PCX (PPLA)..."), kCategory);
                QElapsedTimer step;
                step.start();
                QByteArray pcx;
                std::optional<QString> pcxError;
                try {
                    pcx = co_await m_apiService.convertPngToPcx(bytes);
                } catch (...) {
                    pcxError = exceptionText(std::current_exception());
                }
                if (pcxError) {
                    AppLogger::e(p + QStringLiteral("multi_png: erro na conversão PCX"), pcxError, kCategory);
                    details << label + QStringLiteral("Erro na conversão PCX - ") + *pcxError;
                    continue;
                }
                AppLogger::i(p + QStringLiteral("multi_png: PCX gerado bytes=%1 em %2ms").arg(pcx.size()).arg(step.elapsed()), kCategory);
                std::optional<QString> pplaError;
                try {
                    AppLogger::d(p + QStringLiteral("multi_png: montando comandos PPLA..."), kCategory);
                    step.restart();
                    const QByteArray job = co_await m_apiService.wrapPcxIntoPpla(pcx);
                    savePplaCopy(job);
                    AppLogger::i(p + QStringLiteral("multi_png: comandos PPLA bytes=%1 em %2ms").arg(job.size()).arg(step.elapsed()), kCategory);
                    AppLogger::d(p + QStringLiteral("multi_png: submetendo PPLA ao coordenador..."), kCategory);
                    step.restart();
                    const QueueResult result =
                        co_await submitPage(coordinator, jobId, job, *printer, routes::jobContext(request, QStringLiteral("cluster")));
                    AppLogger::i(p + QStringLiteral("multi_png: coord status=%1 msg=\"%2\" em %3ms").arg(result.status, result.message).arg(step.elapsed()),
                                 kCategory);
                    details << label + result.status + QStringLiteral(" - ") + result.message;
                    if (result.accepted)
                        ++accepted;
                } catch (...) {
                    pplaError = exceptionText(std::current_exception());
                }
                if (pplaError) {
                    AppLogger::e(p + QStringLiteral("multi_png: erro ao salvar PCX"), pplaError, kCategory);
                    details << label + QStringLiteral("Erro ao salvar PCX - ") + *pplaError;
                }
                continue;
            }

            std::optional<QString> zplError;
            try {
                AppLogger::d(p + QStringLiteral("multi_png: convertendo PNG->ZPL..."), kCategory);
                QElapsedTimer step;
                step.start();
                const QByteArray zpl = co_await m_apiService.convertBmpToPrinterProtocol(bytes, QStringLiteral("zpl"));
                AppLogger::i(p + QStringLiteral("multi_png: ZPL gerado bytes=%1 em %2ms").arg(zpl.size()).arg(step.elapsed()), kCategory);
                if (!zpl.isEmpty()) {
                    const QString zplText = QString::fromLatin1(zpl);
                    const QString start = zplText.size() < 21 ? zplText : zplText.left(20);
                    const QString end = zplText.size() < 41 ? QString() : zplText.right(20);
                    AppLogger::d(p + QStringLiteral("multi_png: zpl start=\"") + start + QStringLiteral("\" end=\"") + end + QLatin1Char('"'), kCategory);
                }
                AppLogger::d(p + QStringLiteral("multi_png: submetendo ZPL ao coordenador..."), kCategory);
                step.restart();
                const QueueResult result =
                    co_await submitPage(coordinator, jobId, zpl, *printer, routes::jobContext(request, QStringLiteral("cluster")));
                AppLogger::i(p + QStringLiteral("multi_png: coord status=%1 msg=\"%2\" em %3ms").arg(result.status, result.message).arg(step.elapsed()),
                             kCategory);
                AppLogger::i(p + QStringLiteral("multi_png: tempo total imagem %1=%2ms").arg(n).arg(imageTimer.elapsed()), kCategory);
                details << label + (result.accepted ? QStringLiteral("Impressa com sucesso") : QStringLiteral("Falha na impressão"));
                if (result.accepted)
                    ++accepted;
            } catch (...) {
                zplError = exceptionText(std::current_exception());
            }
            if (zplError) {
                AppLogger::e(p + QStringLiteral("multi_png: erro na conversão ou impressão"), zplError, kCategory);
                details << label + QStringLiteral("Erro na conversão ou impressão - ") + *zplError;
            }
        }

        const bool allAccepted = accepted == count;
        AppLogger::i(p + QStringLiteral("multi_png: processamento concluído sucesso=%1/%2").arg(accepted).arg(count), kCategory);
        AppLogger::i(p + QStringLiteral("multi_png: todas ok=") + (allAccepted ? QStringLiteral("true") : QStringLiteral("false")), kCategory);
        AppLogger::i(p + QStringLiteral("multi_png: tempo total=%1ms").arg(total.elapsed()), kCategory);

        json detailList = json::array();
        for (const QString& d : details)
            detailList.push_back(d.toStdString());
        json printerJson;
        printerJson["name"] = printer->name.toStdString();
        printerJson["address"] = printer->address.toStdString();
        printerJson["type"] = printerTypeText(printer->type).toStdString();
        printerJson["language"] = language ? json(language->toStdString()) : json(nullptr);

        json answer;
        answer["success"] = allAccepted;
        if (ppla) {
            answer["message"] = "Impressora PPLA detectada; PCX gerado, salvo em disco e impresso via PPLA";
            answer["protocol"] = "ppla";
            answer["details"] = std::move(detailList);
            answer["count"] = 0;
            answer["pcx_images"] = json::array();
            answer["saved_pcx_paths"] = json::array();
            answer["output_dir"] = QDir(ApiService::pcxOutputFolder()).absolutePath().toStdString();
        } else {
            answer["message"] = allAccepted ? "Todas as imagens foram impressas com sucesso" : "Algumas imagens não puderam ser impressas";
            answer["details"] = std::move(detailList);
        }
        answer["total_processing_time_ms"] = total.elapsed();
        answer["printer"] = std::move(printerJson);
        if (accepted > 0)
            routes::addPrinterWarning(answer, *printer, p + QStringLiteral("multi_png"));
        co_return HttpResponse::json(200, answer);
    } catch (...) {
        failure = std::current_exception();
    }
    const QString error = exceptionText(failure);
    AppLogger::e(p + QStringLiteral("multi_png: erro não tratado"), error, kCategory);
    ErrorLogger::logError(kCategory, error, QStringLiteral("Erro na impressão de múltiplas imagens"));
    co_return HttpResponse::jsonError(500, QStringLiteral("Erro na impressão de múltiplas imagens"), error);
}
