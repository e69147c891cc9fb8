// Multi-image print routes: a JSON batch of Base64 label images is converted to the default
// printer's language and every page is handed, in order, to the default printer's cluster,
// whose leader prints it.
#include "http/http_api_server.h"
#include "http/print_steps.h"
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
#include <atomic>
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

// Sets the flag when the scope ends, however it ends.
struct CancelOnExit {
    std::shared_ptr<std::atomic_bool> flag;
    ~CancelOnExit() { flag->store(true); }
};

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

// --- the steps both batch routes are made of

// Texts that differ between the two routes (the label route logs in English).
struct BatchTexts {
    QString name;          // "label-print" / "multi_png"
    QString received;      // "request received" / "requisicao recebida"
    QString decoding;      // "decoding body..." / "decodificando corpo..."
    QString decoded;       // "body decoded in " / "corpo decodificado em "
    QString decodeError;   // "body decode error" / "erro ao decodificar corpo"
    QString failureLog;    // the log line of an unexpected failure
    QString failureRecord; // its error-log context
    QString failureTitle;  // the "error" of its 500 answer
};

const BatchTexts kLabelTexts{QStringLiteral("label-print"), QStringLiteral("request received"), QStringLiteral("decoding body..."),
                             QStringLiteral("body decoded in "), QStringLiteral("body decode error"), QStringLiteral("unexpected error"),
                             QStringLiteral("Erro inesperado label-print"), QStringLiteral("Erro interno")};
const BatchTexts kMultiPngTexts{QStringLiteral("multi_png"), QStringLiteral("requisicao recebida"), QStringLiteral("decodificando corpo..."),
                                QStringLiteral("corpo decodificado em "), QStringLiteral("erro ao decodificar corpo"),
                                QStringLiteral("erro não tratado"), QStringLiteral("Erro na impressão de múltiplas imagens"),
                                QStringLiteral("Erro na impressão de múltiplas imagens")};

// What one batch request carries from step to step.
struct Batch {
    HttpRequest& request;
    const BatchTexts& texts;
    QString p; // "[reqId] "
    QElapsedTimer total;
    json body;
    std::optional<PrintTarget> target;
    QStringList images; // the image texts
    QList<QByteArray> pages;

    Batch(HttpRequest& r, const BatchTexts& t) : request(r), texts(t), p(tag(r)) { total.start(); }
    QString log(const QString& text) const { return p + texts.name + QStringLiteral(": ") + text; }
};

void logReceived(const Batch& b)
{
    AppLogger::i(b.log(b.texts.received), kCategory);
    AppLogger::d(b.log(QStringLiteral("ct=")) + headerOrDash(b.request, QStringLiteral("content-type")) + QStringLiteral(" ce=")
                     + headerOrDash(b.request, QStringLiteral("content-encoding")),
                 kCategory);
}

QCoro::Task<std::optional<HttpResponse>> decodeBatch(Batch& b, int maxPages)
{
    AppLogger::d(b.log(b.texts.decoding), kCategory);
    QElapsedTimer timer;
    timer.start();
    std::optional<QString> decodeError;
    std::optional<QString> tooManyImages;
    try {
        b.body = co_await decodeBatchOffLoop(b.request, maxPages);
    } catch (const bodydecoding::TooManyImages& e) {
        tooManyImages = exceptionText(e);
    } catch (...) {
        decodeError = exceptionText(std::current_exception());
    }
    if (tooManyImages)
        co_return HttpResponse::jsonError(400, QStringLiteral("Imagens demais no lote"), *tooManyImages);
    if (decodeError) {
        AppLogger::e(b.log(b.texts.decodeError), decodeError, kCategory);
        ErrorLogger::logError(kCategory, decodeError, QStringLiteral("Erro ao decodificar corpo ") + b.texts.name);
        co_return HttpResponse::jsonError(400, QStringLiteral("Erro no processamento da requisição"), *decodeError);
    }
    AppLogger::i(b.log(b.texts.decoded) + ms(timer) + QStringLiteral("ms"), kCategory);
    co_return std::nullopt;
}

// "images" must be there and be a list. The label route also refuses an empty list; the PNG
// route names the type it received in a member of its own.
std::optional<HttpResponse> requireImages(Batch& b, bool refuseEmpty, bool namesReceivedType)
{
    const auto images = b.body.find("images");
    if (images == b.body.end() || images->is_null()) {
        AppLogger::w(b.log(QStringLiteral("campo \"images\" ausente ou nulo")), kCategory);
        return HttpResponse::jsonError(400, QStringLiteral("Campo obrigatório ausente"),
                                       QStringLiteral("O campo \"images\" é obrigatório e não pode ser nulo"));
    }
    if (!images->is_array()) {
        const QString kind = kindOf(*images);
        AppLogger::w(b.log(QStringLiteral("campo \"images\" não é lista (")) + kind + QLatin1Char(')'), kCategory);
        json answer;
        answer["error"] = "Campo inválido";
        answer["message"] = (QStringLiteral("O campo \"images\" deve ser um array (recebido: ") + kind + QLatin1Char(')')).toStdString();
        if (namesReceivedType)
            answer["received_type"] = kind.toStdString();
        return HttpResponse::json(400, answer);
    }
    if (refuseEmpty && images->empty()) {
        AppLogger::w(b.log(QStringLiteral("array de imagens vazio")), kCategory);
        return HttpResponse::jsonError(400, QStringLiteral("Nenhuma imagem fornecida"), QStringLiteral("O array \"images\" não pode ser vazio"));
    }
    return std::nullopt;
}

// The printer the request names, else the default; read once for the whole batch.
std::optional<HttpResponse> resolveTarget(Batch& b, const std::function<HttpResponse()>& noDefault)
{
    printsteps::Resolution resolved = printsteps::resolveTarget(b.request, b.p + b.texts.name, noDefault);
    if (resolved.refusal)
        return resolved.refusal;
    b.target = std::move(resolved.target);
    PrinterStatusService::instance().refreshInBackground(b.target->printer);
    return std::nullopt;
}

// Taking the texts out of a large document happens on a worker, which also frees it.
QCoro::Task<void> takeImageTexts(Batch& b, QStringList (*take)(const json&, const QString&))
{
    auto taking = [list = std::make_shared<json>(std::move(b.body["images"])), p = b.p, take] { return take(*list, p); };
    b.images = co_await bodydecoding::runOffLoopWhenLarge(b.request.body.size(), std::move(taking));
}

// The coordinator of the target's own cluster, when its leader has room for `pages` more
// jobs; otherwise the 503 answer.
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

// The one ending of a failure nothing else answered.
HttpResponse failureTail(const Batch& b, const std::exception_ptr& failure)
{
    const QString error = exceptionText(failure);
    AppLogger::e(b.log(b.texts.failureLog), error, kCategory);
    ErrorLogger::logError(kCategory, error, b.texts.failureRecord);
    return HttpResponse::jsonError(500, b.texts.failureTitle, error);
}

// --- label route steps

struct PageSize {
    std::optional<double> widthMm;
    std::optional<double> heightMm;
};

// "metadata" is logged; its "pageSizeMm" is the label size of every page. A metadata that is
// not an object, or a size that is not a number, is a failure of the request.
PageSize readPageSize(const Batch& b)
{
    PageSize size;
    const auto metadata = b.body.find("metadata");
    if (metadata == b.body.end() || metadata->is_null()) {
        AppLogger::w(b.log(QStringLiteral("metadata field missing")), kCategory);
        return size;
    }
    AppLogger::i(b.log(QStringLiteral("metadata=")) + logsafe::value(jsonText(*metadata)), kCategory);
    if (!metadata->is_object())
        throw std::runtime_error("\"metadata\" deve ser um objeto (recebido: " + kindOf(*metadata).toStdString() + ")");
    const auto pageSize = metadata->find("pageSizeMm");
    if (pageSize != metadata->end() && pageSize->is_object()) {
        size.widthMm = sizeMember(*pageSize, "width");
        size.heightMm = sizeMember(*pageSize, "height");
        AppLogger::i(b.log(QStringLiteral("pageSizeMm w=")) + sizeText(*pageSize, "width") + QStringLiteral(" h=") + sizeText(*pageSize, "height"),
                     kCategory);
    }
    return size;
}

// Every page in the target's language, side by side, a few at a time so that a big batch
// neither floods the workers nor holds the memory of every page at once; all share one
// deadline. Any page failing fails the batch before anything is submitted.
QCoro::Task<std::optional<HttpResponse>> convertPages(Batch& b, PageSize size)
{
    QElapsedTimer timer;
    timer.start();
    const auto deadline = std::chrono::steady_clock::now() + kPageConversionLimit;
    // The target's own offsets, whatever becomes the default meanwhile.
    const auto api = std::make_shared<ApiService>(b.target->calibration);
    // Pages still converting when this request is answered (a time-out, a failed page)
    // stop at their next stage instead of holding memory and workers for nobody.
    const auto cancelled = std::make_shared<std::atomic_bool>(false);
    api->setCancelToken(cancelled);
    const CancelOnExit cancelOnExit{cancelled};
    const bool ppla = b.target->isPpla();
    QList<QFuture<QByteArray>> conversions;
    auto startPage = [&](int i) {
        auto promise = std::make_shared<QPromise<QByteArray>>();
        promise->start();
        conversions << promise->future();
        CrashGuard::detach(convertLabelPage(api, promise, LabelPageJob{b.p, i, b.images[i], ppla, size.heightMm, size.widthMm}),
                           QStringLiteral("label_page_conversion"));
    };
    std::exception_ptr conversionFailure;
    for (int i = 0; i < b.images.size() && !conversionFailure; ++i) {
        while (conversions.size() < b.images.size() && conversions.size() < i + kPagesInFlight)
            startPage(int(conversions.size()));
        try {
            b.pages << co_await awaitPage(conversions[i], i, deadline);
        } catch (...) {
            conversionFailure = std::current_exception();
        }
    }
    if (std::optional<HttpResponse> busy = routes::busyAnswer(conversionFailure))
        co_return busy;
    if (conversionFailure) {
        const QString error = exceptionText(conversionFailure);
        AppLogger::e(b.log(QStringLiteral("conversion failed")), error, kCategory);
        co_return HttpResponse::jsonError(400, QStringLiteral("Falha na conversão de imagem"), error);
    }
    AppLogger::i(b.log(QStringLiteral("%1 images converted in %2ms").arg(b.pages.size()).arg(timer.elapsed())), kCategory);
    co_return std::nullopt;
}

// The pages, strictly in order, to the coordinator; the leader queue prints them later.
QCoro::Task<QString> submitPages(Batch& b, Coordinator& coordinator)
{
    const QString jobId = QStringLiteral("label-print-%1-%2")
                              .arg(QDateTime::currentMSecsSinceEpoch())
                              .arg(QRandomGenerator::global()->bounded(65535), 4, 16, QLatin1Char('0'));
    AppLogger::i(b.log(QStringLiteral("submitting %1 pages sequentially, jobId=%2").arg(b.pages.size()).arg(jobId)), kCategory);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < b.pages.size(); ++i) {
        const QueueResult result = co_await submitPage(coordinator, jobId + QStringLiteral("_p") + QString::number(i), b.pages[i], b.target->printer,
                                                       routes::jobContext(b.request, QStringLiteral("cluster")));
        AppLogger::i(b.log(QStringLiteral("page %1 submitted, status=%2 msg=\"%3\"").arg(i).arg(result.status, result.message)), kCategory);
    }
    AppLogger::i(b.log(QStringLiteral("all pages submitted in ")) + ms(timer) + QStringLiteral("ms"), kCategory);
    co_return jobId;
}

// --- PNG route steps

struct Submitted {
    QStringList details;
    int accepted = 0;
};

// The bytes of image n, or its failure detail.
QCoro::Task<std::optional<QByteArray>> decodePng(const Batch& b, QString text, const QString& label, Submitted& out)
{
    const QString& p = b.p;
    // Cleaning and decoding a large text happen on a worker.
    auto decoding = [text, p] { return decodeMultiPngImage(text, p); };
    DecodedImage decoded = co_await bodydecoding::runOffLoopWhenLarge(text.size(), std::move(decoding));
    if (decoded.failure) {
        const Base64Error& failure = *decoded.failure;
        AppLogger::e(p + QStringLiteral("multi_png: erro ao decodificar base64"), QString::fromUtf8(failure.what()), kCategory);
        const qsizetype pos = failure.position;
        AppLogger::w(p + QStringLiteral("multi_png: detalhes FormatException pos=%1 msg=%2").arg(pos).arg(failure.reason), kCategory);
        if (pos >= 0 && pos < decoded.text.size()) {
            const qsizetype from = std::max<qsizetype>(0, pos - 10);
            const qsizetype to = std::min<qsizetype>(decoded.text.size(), pos + 10);
            AppLogger::d(p + QStringLiteral("multi_png: contexto=\"") + decoded.text.mid(from, to - from) + QLatin1Char('"'), kCategory);
        }
        out.details << label + QStringLiteral("Base64 inválido - ") + QString::fromUtf8(failure.what());
        co_return std::nullopt;
    }
    const QByteArray& bytes = decoded.bytes;
    AppLogger::d(p + QStringLiteral("multi_png: validando cabeçalho PNG"), kCategory);
    if (bytes.size() < 8) {
        AppLogger::w(p + QStringLiteral("multi_png: dados muito pequenos para PNG (%1 bytes)").arg(bytes.size()), kCategory);
        out.details << label + QStringLiteral("Dados muito pequenos para ser PNG");
        co_return std::nullopt;
    }
    AppLogger::d(p + QStringLiteral("multi_png: header=") + hexHeader(bytes), kCategory);
    if (!hasPngSignature(bytes)) {
        AppLogger::w(p + QStringLiteral("multi_png: cabeçalho PNG inválido"), kCategory);
        out.details << label + QStringLiteral("Formato PNG inválido");
        co_return std::nullopt;
    }
    AppLogger::i(p + QStringLiteral("multi_png: cabeçalho PNG válido"), kCategory);
    co_return std::move(decoded.bytes);
}

// A PPLA printer: the PNG as a PCX in a PPLA job (a copy kept under "temp"), submitted.
QCoro::Task<void> submitPplaImage(const Batch& b, ApiService& api, Coordinator& coordinator, QByteArray png, QString jobId,
                                  QString label, Submitted& out)
{
    const QString& p = b.p;
    AppLogger::d(p + QStringLiteral("multi_png: convertendo PNG->PCX (PPLA)..."), kCategory);
    QElapsedTimer step;
    step.start();
    QByteArray pcx;
    std::optional<QString> pcxError;
    try {
        pcx = co_await api.convertPngToPcx(std::move(png));
    } catch (...) {
        pcxError = exceptionText(std::current_exception());
    }
    if (pcxError) {
        AppLogger::e(p + QStringLiteral("multi_png: erro na conversão PCX"), pcxError, kCategory);
        out.details << label + QStringLiteral("Erro na conversão PCX - ") + *pcxError;
        co_return;
    }
    AppLogger::i(p + QStringLiteral("multi_png: PCX gerado bytes=%1 em %2ms").arg(pcx.size()).arg(step.elapsed()), kCategory);
    std::optional<QString> pplaError;
    try {
        AppLogger::d(p + QStringLiteral("multi_png: montando comandos PPLA..."), kCategory);
        step.restart();
        const QByteArray job = co_await api.wrapPcxIntoPpla(pcx);
        savePplaCopy(job);
        AppLogger::i(p + QStringLiteral("multi_png: comandos PPLA bytes=%1 em %2ms").arg(job.size()).arg(step.elapsed()), kCategory);
        AppLogger::d(p + QStringLiteral("multi_png: submetendo PPLA ao coordenador..."), kCategory);
        step.restart();
        const QueueResult result = co_await submitPage(coordinator, jobId, job, b.target->printer, routes::jobContext(b.request, QStringLiteral("cluster")));
        AppLogger::i(p + QStringLiteral("multi_png: coord status=%1 msg=\"%2\" em %3ms").arg(result.status, result.message).arg(step.elapsed()),
                     kCategory);
        out.details << label + result.status + QStringLiteral(" - ") + result.message;
        if (result.accepted)
            ++out.accepted;
    } catch (...) {
        pplaError = exceptionText(std::current_exception());
    }
    if (pplaError) {
        AppLogger::e(p + QStringLiteral("multi_png: erro ao salvar PCX"), pplaError, kCategory);
        out.details << label + QStringLiteral("Erro ao salvar PCX - ") + *pplaError;
    }
}

// A ZPL printer: the PNG as a ZPL label, submitted.
QCoro::Task<void> submitZplImage(const Batch& b, ApiService& api, Coordinator& coordinator, QByteArray png, QString jobId, QString label,
                                 int n, const QElapsedTimer& imageTimer, Submitted& out)
{
    const QString& p = b.p;
    std::optional<QString> zplError;
    try {
        AppLogger::d(p + QStringLiteral("multi_png: convertendo PNG->ZPL..."), kCategory);
        QElapsedTimer step;
        step.start();
        const QByteArray zpl = co_await api.convertBmpToPrinterProtocol(std::move(png), QStringLiteral("zpl"));
        AppLogger::i(p + QStringLiteral("multi_png: ZPL gerado bytes=%1 em %2ms").arg(zpl.size()).arg(step.elapsed()), kCategory);
        if (!zpl.isEmpty()) {
            const QString zplText = QString::fromLatin1(zpl);
            const QString start = zplText.size() < 21 ? zplText : zplText.left(20);
            const QString end = zplText.size() < 41 ? QString() : zplText.right(20);
            AppLogger::d(p + QStringLiteral("multi_png: zpl start=\"") + start + QStringLiteral("\" end=\"") + end + QLatin1Char('"'), kCategory);
        }
        AppLogger::d(p + QStringLiteral("multi_png: submetendo ZPL ao coordenador..."), kCategory);
        step.restart();
        const QueueResult result = co_await submitPage(coordinator, jobId, zpl, b.target->printer, routes::jobContext(b.request, QStringLiteral("cluster")));
        AppLogger::i(p + QStringLiteral("multi_png: coord status=%1 msg=\"%2\" em %3ms").arg(result.status, result.message).arg(step.elapsed()),
                     kCategory);
        AppLogger::i(p + QStringLiteral("multi_png: tempo total imagem %1=%2ms").arg(n).arg(imageTimer.elapsed()), kCategory);
        out.details << label + (result.accepted ? QStringLiteral("Impressa com sucesso") : QStringLiteral("Falha na impressão"));
        if (result.accepted)
            ++out.accepted;
    } catch (...) {
        zplError = exceptionText(std::current_exception());
    }
    if (zplError) {
        AppLogger::e(p + QStringLiteral("multi_png: erro na conversão ou impressão"), zplError, kCategory);
        out.details << label + QStringLiteral("Erro na conversão ou impressão - ") + *zplError;
    }
}

// Each image in turn: decoded and checked, converted for the target, submitted. A bad image
// is a detail of the answer, not the end of the batch.
QCoro::Task<Submitted> convertAndSubmitEach(const Batch& b, Coordinator& coordinator)
{
    Submitted out;
    // The target's own offsets, whatever becomes the default meanwhile.
    ApiService api(b.target->calibration);
    const bool ppla = b.target->isPpla();
    const int count = int(b.images.size());
    for (int index = 0; index < count; ++index) {
        const int n = index + 1;
        const QString label = QStringLiteral("Imagem %1: ").arg(n);
        QElapsedTimer imageTimer;
        imageTimer.start();
        const QString& text = b.images[index];
        AppLogger::d(b.p + QStringLiteral("multi_png: processando imagem %1/%2").arg(n).arg(count), kCategory);
        AppLogger::d(b.p + QStringLiteral("multi_png: base64 len=%1").arg(text.size()), kCategory);
        std::optional<QByteArray> png = co_await decodePng(b, text, label, out);
        if (!png)
            continue;
        const QString jobId = QStringLiteral("multi_%1_%2_%3").arg(b.request.reqId()).arg(index).arg(QDateTime::currentMSecsSinceEpoch());
        if (ppla)
            co_await submitPplaImage(b, api, coordinator, std::move(*png), jobId, label, out);
        else
            co_await submitZplImage(b, api, coordinator, std::move(*png), jobId, label, n, imageTimer, out);
    }
    co_return out;
}

HttpResponse multiPngAnswer(const Batch& b, const Submitted& submitted)
{
    const int count = int(b.images.size());
    const bool allAccepted = submitted.accepted == count;
    AppLogger::i(b.p + QStringLiteral("multi_png: processamento concluído sucesso=%1/%2").arg(submitted.accepted).arg(count), kCategory);
    AppLogger::i(b.p + QStringLiteral("multi_png: todas ok=") + (allAccepted ? QStringLiteral("true") : QStringLiteral("false")), kCategory);
    AppLogger::i(b.p + QStringLiteral("multi_png: tempo total=%1ms").arg(b.total.elapsed()), kCategory);

    const PrinterDevice& printer = b.target->printer;
    json detailList = json::array();
    for (const QString& d : submitted.details)
        detailList.push_back(d.toStdString());
    json printerJson;
    printerJson["name"] = printer.name.toStdString();
    printerJson["address"] = printer.address.toStdString();
    printerJson["type"] = printerTypeText(printer.type).toStdString();
    printerJson["language"] = b.target->language ? json(b.target->language->toStdString()) : json(nullptr);

    json answer;
    answer["success"] = allAccepted;
    if (b.target->isPpla()) {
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
    answer["total_processing_time_ms"] = b.total.elapsed();
    answer["printer"] = std::move(printerJson);
    if (submitted.accepted > 0)
        routes::addPrinterWarning(answer, printer, b.p + QStringLiteral("multi_png"));
    return HttpResponse::json(200, answer);
}

} // namespace

QCoro::Task<HttpResponse> HttpApiServer::_handleLabelToPrinterCode(HttpRequest& request)
{
    Batch b(request, kLabelTexts);
    std::exception_ptr failure;
    try {
        logReceived(b);
        if (std::optional<HttpResponse> stop = co_await decodeBatch(b, m_limits.maxBatchPages))
            co_return *stop;
        if (std::optional<HttpResponse> stop = requireImages(b, true, false))
            co_return *stop;
        const PageSize size = readPageSize(b);
        if (const std::optional<QString> problem = ApiService::labelSizeProblem(size.widthMm, size.heightMm)) {
            AppLogger::w(b.log(*problem), kCategory);
            co_return HttpResponse::jsonError(400, QStringLiteral("Tamanho de etiqueta inválido"), *problem);
        }
        const auto noDefault = [&b] {
            AppLogger::w(b.log(QStringLiteral("nenhuma impressora padrão configurada")), kCategory);
            return HttpResponse::jsonError(503, QStringLiteral("Impressora não configurada"),
                                           QStringLiteral("Nenhuma impressora padrão definida. Configure uma impressora antes de imprimir."));
        };
        if (std::optional<HttpResponse> stop = resolveTarget(b, noDefault))
            co_return *stop;
        const QString protocol = b.target->protocol();
        AppLogger::i(b.log(QStringLiteral("printer=")) + b.target->printer.name, kCategory);
        AppLogger::i(b.log(QStringLiteral("language=")) + b.target->language.value_or(QStringLiteral("unknown")) + QStringLiteral(" protocol=")
                         + protocol,
                     kCategory);
        co_await takeImageTexts(b, labelTexts);
        AppLogger::i(b.log(QStringLiteral("converting %1 images in parallel (protocol=%2)").arg(b.images.size()).arg(protocol)), kCategory);
        if (std::optional<HttpResponse> stop = co_await convertPages(b, size))
            co_return *stop;

        // The named printer's own cluster: its leader prints the pages on it.
        Coordinator& coordinator = _cluster().coordinatorForPrinter(b.target->printer.address);
        if (std::optional<HttpResponse> full = refuseWhenQueueFull(coordinator, b.pages.size(), m_limits.maxQueuedPrintJobs, b.p))
            co_return *full;
        const QString jobId = co_await submitPages(b, coordinator);
        AppLogger::i(b.log(QStringLiteral("completed in %1ms, pages=%2").arg(b.total.elapsed()).arg(b.pages.size())), kCategory);

        json answer;
        answer["ok"] = true;
        answer["jobId"] = jobId.toStdString();
        answer["pagesReceived"] = b.pages.size();
        answer["status"] = "queued";
        routes::addPrinterWarning(answer, b.target->printer, b.p + QStringLiteral("label-print"));
        co_return HttpResponse::json(200, answer);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failureTail(b, failure);
}

QCoro::Task<HttpResponse> HttpApiServer::_handleMultipleBmpToZplAndPrint(HttpRequest& request)
{
    Batch b(request, kMultiPngTexts);
    std::exception_ptr failure;
    try {
        logReceived(b);
        if (std::optional<HttpResponse> stop = co_await decodeBatch(b, m_limits.maxBatchPages))
            co_return *stop;
        QStringList keys;
        for (const auto& [key, value] : b.body.items())
            keys << QString::fromStdString(key);
        AppLogger::d(b.log(QStringLiteral("verificando campos, keys=")) + keys.join(QStringLiteral(", ")), kCategory);
        if (std::optional<HttpResponse> stop = requireImages(b, false, true))
            co_return *stop;
        co_await takeImageTexts(b, multiPngTexts);
        AppLogger::i(b.log(QStringLiteral("imagens válidas=%1").arg(b.images.size())), kCategory);
        if (b.images.isEmpty()) {
            AppLogger::w(b.log(QStringLiteral("array de imagens vazio/sem dados válidos")), kCategory);
            co_return HttpResponse::jsonError(400, QStringLiteral("Nenhuma imagem válida fornecida"),
                                              QStringLiteral("Forneça pelo menos uma imagem válida no array \"images\""));
        }
        const auto noDefault = [&b] {
            AppLogger::w(b.log(QStringLiteral("nenhuma impressora padrão encontrada")), kCategory);
            return HttpResponse::jsonError(400, QStringLiteral("Nenhuma impressora padrão configurada"),
                                           QStringLiteral("Configure uma impressora padrão antes de usar este endpoint"));
        };
        if (std::optional<HttpResponse> stop = resolveTarget(b, noDefault))
            co_return *stop;
        AppLogger::i(b.log(QStringLiteral("impressora padrão=")) + b.target->printer.name, kCategory);
        AppLogger::d(b.log(QStringLiteral("linguagem=")) + b.target->language.value_or(QStringLiteral("desconhecida"))
                         + QStringLiteral(" isPPLA=") + (b.target->isPpla() ? QStringLiteral("true") : QStringLiteral("false")),
                     kCategory);
        AppLogger::i(b.log(QStringLiteral("iniciando processamento de imagens")), kCategory);

        // The named printer's own cluster: its leader prints the images on it.
        Coordinator& coordinator = _cluster().coordinatorForPrinter(b.target->printer.address);
        if (std::optional<HttpResponse> full = refuseWhenQueueFull(coordinator, b.images.size(), m_limits.maxQueuedPrintJobs, b.p))
            co_return *full;
        const Submitted submitted = co_await convertAndSubmitEach(b, coordinator);
        co_return multiPngAnswer(b, submitted);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failureTail(b, failure);
}
