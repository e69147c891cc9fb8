// The whole road with the real program: printers set up with `brevindo printers`, the agent
// running in the background, a label uploaded over HTTP and the bytes arriving at the
// printer simulator; the status stream following the printer.
#include "printer_simulator.h"

#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/test_util.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

using ojson = nlohmann::ordered_json;
using printingtest::PrinterSimulator;
using testutil::AgentProcess;
using testutil::httpRequest;

namespace {

// The agent and every simulator here listen on the loopback address, so `sim.address()` and the
// addresses saved from the command line both start with this host.
const QString kHost = QStringLiteral("127.0.0.1");
// This is the one port that every HTTP request and the status stream in this file go to; the agent
// is started with no port argument.
constexpr quint16 kAgentPort = 9999;

// Runs `brevindo printers <args>` against the given app-data directory, so the printers saved by
// one test stay in that test's own directory.
testutil::CommandResult printers(const QStringList& args, const QString& appData)
{
    return testutil::runBrevindo(QStringList{QStringLiteral("printers")} + args, appData);
}

// A body that is not JSON makes `parse` throw, and gtest reports that as a failure of the running
// test.
ojson jsonOf(const testutil::HttpResult& r)
{
    return ojson::parse(r.body.toStdString());
}

// Wraps the picture as the `bmp_file` field of a multipart form. The first value is the form's
// content type, which is sent as the Content-Type header. The 60 s limit leaves room for
// conversion on a slow machine.
testutil::HttpResult upload(const QByteArray& path, const QByteArray& png)
{
    const auto [type, body] = printingtest::multipartFile("bmp_file", "label.png", "image/png", png);
    return httpRequest(kHost, kAgentPort, "POST", path, {{"Content-Type", type}}, body, 60000);
}

// A status-stream client on its own blocking socket: the agent is another process.
class StatusStream {
public:
    // Blocking calls work here because the agent answers from its own process, not from this
    // thread's event loop. The function returns false if the connection or the request write does
    // not finish within 5 s.
    bool open()
    {
        m_socket.connectToHost(kHost, kAgentPort);
        if (!m_socket.waitForConnected(5000))
            return false;
        // The HTTP response headers are never parsed. `waitFor` skips over them by searching only
        // for the event marker.
        m_socket.write("GET /printer/status/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
        return m_socket.waitForBytesWritten(5000);
    }
    // Reads events until one satisfies `pred`; that event, or nullopt after `timeoutMs`.
    template <typename Pred>
    std::optional<ojson> waitFor(Pred pred, int timeoutMs = 15000)
    {
        // `m_raw` keeps every byte read so far. `m_pos` marks the end of the last event parsed, so
        // no event is looked at twice. Events that fail `pred` are consumed and dropped, so a
        // later call cannot see them.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            while (true) {
                // Each event is framed as the marker line plus a `data:` line holding one JSON
                // object, ended by a blank line.
                const qsizetype start = m_raw.indexOf("event: printer-status\ndata: ", m_pos);
                const qsizetype end = start < 0 ? -1 : m_raw.indexOf("\n\n", start);
                // If there is no marker yet, or its blank line has not arrived, the event is
                // incomplete. The loop then stops parsing and goes back to reading more bytes.
                if (end < 0)
                    break;
                // 28 is the length of "event: printer-status\ndata: ": 21 characters for "event:
                // printer-status", 1 for the newline and 6 for "data: ".
                const qsizetype dataStart = start + 28;
                // Skips the two newlines so that the next search starts after this event.
                m_pos = end + 2;
                // Data that is not valid JSON throws here and fails the test.
                ojson event = ojson::parse(m_raw.mid(dataStart, end - dataStart).toStdString());
                if (pred(event))
                    return event;
            }
            // Waits at most 100 ms per pass. The deadline is checked only between passes, so a
            // call can run about 100 ms past `timeoutMs`.
            m_socket.waitForReadyRead(100);
            m_raw += m_socket.readAll();
        }
        return std::nullopt;
    }
    // Returns everything received, HTTP headers included, to show in failure messages.
    QByteArray raw() const { return m_raw; }

private:
    QTcpSocket m_socket;
    QByteArray m_raw;
    qsizetype m_pos = 0;
};

// Each test gets a new temporary app-data directory, which is removed when the fixture is
// destroyed. The command-line runs and the agent of one test therefore share saved printers only
// with each other.
class AgentPrintingTest : public ::testing::Test {
protected:
    QTemporaryDir appData;
    testutil::CommandResult run(const QStringList& args) { return printers(args, appData.path()); }
};

} // namespace

TEST_F(AgentPrintingTest, UploadedLabelReachesTheSimulatorAndTheStatusStreamFollowsIt)
{
    PrinterSimulator sim;
    ASSERT_TRUE(sim.start());
    // The simulator listens on a free port, so the saved address carries that port.
    const QString port = QString::number(sim.port());

    auto added = run({QStringLiteral("add-network"), kHost, port, QStringLiteral("--name"), QStringLiteral("Simulador"),
                      QStringLiteral("--brand"), QStringLiteral("Zebra"), QStringLiteral("--model"), QStringLiteral("ZT230")});
    ASSERT_EQ(added.exitCode, 0) << added.err.toStdString();
    EXPECT_TRUE(added.out.contains(QStringLiteral("Impressora de rede adicionada: Simulador (") + sim.address())) << added.out.toStdString();
    auto chosen = run({QStringLiteral("set-default"), sim.address()});
    ASSERT_EQ(chosen.exitCode, 0) << chosen.err.toStdString();

    // The agent is given the same app-data directory, so it reads the printers that the command
    // line just saved.
    AgentProcess agent(appData.path());
    ASSERT_TRUE(agent.start({QStringLiteral("--background")}));
    // If the health check times out, the agent's output is printed to show why.
    ASSERT_TRUE(agent.waitForHealth(kAgentPort)) << agent.output().toStdString();

    const auto def = httpRequest(kHost, kAgentPort, "GET", "/printer/default");
    ASSERT_EQ(def.status, 200);
    // `ordered_json` keeps keys in document order, so comparing the two dumps also checks the
    // order of the keys in the response.
    EXPECT_EQ(jsonOf(def).dump(), ojson({{"default_printer",
                                          {{"name", "Simulador"},
                                           {"address", sim.address().toStdString()},
                                           {"type", "PrinterType.network"},
                                           {"model", "ZT230"},
                                           {"is_thermal", true},
                                           {"language", "ZPL"}}},
                                         {"message", "Impressora padrão configurada"}})
                                      .dump());

    StatusStream stream;
    ASSERT_TRUE(stream.open());
    // The printer may first be reported in some other state; this waits for the first event that
    // reports it as connected.
    const auto connected = stream.waitFor([](const ojson& e) { return e["isConnected"] == true; });
    ASSERT_TRUE(connected.has_value()) << stream.raw().toStdString();
    EXPECT_EQ((*connected)["message"], "Impressora conectada");
    EXPECT_EQ((*connected)["printer"]["address"], sim.address().toStdString());

    const QByteArray png = printingtest::makeLabelPng(799, 400);
    // The conversion route answers with the raw ZPL as the body, so the body itself starts with
    // `^XA`.
    const auto converted = upload("/convert/bmp-to-zpl", png);
    ASSERT_EQ(converted.status, 200) << converted.body.toStdString();
    ASSERT_TRUE(converted.body.startsWith("^XA"));

    const auto printed = upload("/print/bmp-to-zpl", png);
    ASSERT_EQ(printed.status, 200) << printed.body.toStdString();
    EXPECT_EQ(printed.header("Content-Type"), "application/json");
    EXPECT_EQ(jsonOf(printed).dump(), ojson({{"success", true},
                                             {"message", "Arquivo BMP convertido para ZPL e enviado para impressão"},
                                             {"printer", {{"name", "Simulador"}, {"address", sim.address().toStdString()}, {"type", "PrinterType.network"}}}})
                                          .dump());
    ASSERT_TRUE(sim.waitForJobs(1));
    const QList<QByteArray> jobs = sim.jobs();
    // Connection tests of the monitor send nothing, so the one job is the print.
    ASSERT_EQ(jobs.size(), 1);
    // The job that reached the printer must be byte for byte the ZPL that the conversion route
    // returned for the same picture.
    EXPECT_EQ(jobs.first(), converted.body);

    // The PPLA and PDF routes print the same way; each job is what the conversion route gives.
    const auto pplaConverted = upload("/convert/bmp-to-ppla", png);
    ASSERT_EQ(pplaConverted.status, 200);
    const auto pplaPrinted = upload("/print/bmp-to-ppla", png);
    ASSERT_EQ(pplaPrinted.status, 200) << pplaPrinted.body.toStdString();
    EXPECT_EQ(jsonOf(pplaPrinted)["message"], "Arquivo BMP convertido para PPLA e enviado para impressão");
    ASSERT_TRUE(sim.waitForJobs(2));
    // The conversion route answers each job byte as one character.
    EXPECT_EQ(sim.jobs().at(1), QString::fromUtf8(pplaConverted.body).toLatin1());

    const QByteArray pdf = printingtest::makeLabelPdf();
    const auto [pdfType, pdfBody] = printingtest::multipartFile("pdf_file", "label.pdf", "application/pdf", pdf);
    const auto pdfConverted = httpRequest(kHost, kAgentPort, "POST", "/convert/pdf-to-zpl", {{"Content-Type", pdfType}}, pdfBody, 60000);
    ASSERT_EQ(pdfConverted.status, 200) << pdfConverted.body.toStdString();
    const auto pdfPrinted = httpRequest(kHost, kAgentPort, "POST", "/print/pdf-to-zpl", {{"Content-Type", pdfType}}, pdfBody, 60000);
    ASSERT_EQ(pdfPrinted.status, 200) << pdfPrinted.body.toStdString();
    EXPECT_EQ(jsonOf(pdfPrinted).dump(), ojson({{"success", true},
                                                {"message", "Arquivo PDF convertido para ZPL e enviado para impressão"},
                                                {"printer", {{"name", "Simulador"}, {"address", sim.address().toStdString()}, {"type", "PrinterType.network"}}}})
                                             .dump());
    ASSERT_TRUE(sim.waitForJobs(3));
    // The PDF conversion route wraps its ZPL in JSON under `zpl_data`, while the printed job is
    // the bare ZPL.
    EXPECT_EQ(sim.jobs().at(2).toStdString(), jsonOf(pdfConverted)["zpl_data"].get<std::string>());

    // An upload that is not a PDF is refused, and no blank label comes out of the printer.
    const auto [notPdfType, notPdfBody] =
        printingtest::multipartFile("pdf_file", "label.pdf", "application/pdf", printingtest::makeLabelPng(80, 40));
    // Both routes must refuse the PNG sent as a PDF in the same way, with the same status and the
    // same JSON.
    for (const char* path : {"/print/pdf-to-zpl", "/convert/pdf-to-zpl"}) {
        const auto refusedPdf = httpRequest(kHost, kAgentPort, "POST", path, {{"Content-Type", notPdfType}}, notPdfBody, 60000);
        EXPECT_EQ(refusedPdf.status, 400) << path;
        EXPECT_EQ(jsonOf(refusedPdf).dump(),
                  ojson({{"error", "PDF inválido"}, {"message", "O arquivo enviado não é um PDF válido"}}).dump());
    }
    // Waits one second for a fourth job that must not arrive, then checks that the count stayed at
    // three.
    EXPECT_FALSE(sim.waitForJobs(4, 1000));
    EXPECT_EQ(sim.jobs().size(), 3);

    sim.stop();
    // Stopping the simulator must produce a disconnected event. The default printer stays set, so
    // `hasDefaultPrinter` is still true.
    const auto gone = stream.waitFor([](const ojson& e) { return e["isConnected"] == false; });
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ((*gone)["message"], "Impressora desconectada");
    EXPECT_EQ((*gone)["hasDefaultPrinter"], true);

    // The printer refuses connections: converted, but not printed.
    ASSERT_TRUE(sim.start(QStringLiteral("refuse"), sim.port()));
    const auto refused = upload("/print/bmp-to-zpl", png);
    // Status 500 with a message saying the conversion worked tells a conversion failure apart from
    // a failure to send.
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(jsonOf(refused).dump(), ojson({{"error", "Falha na impressão"},
                                             {"message", "Conversão realizada com sucesso, mas falha ao enviar para a impressora"}})
                                          .dump());

    // Cleared from the command line while the agent runs: the next request sees it.
    ASSERT_EQ(run({QStringLiteral("clear-default")}).exitCode, 0);
    // The command-line change is made while the agent is running, with no restart. The next
    // request must already see no default printer.
    const auto none = httpRequest(kHost, kAgentPort, "GET", "/printer/default");
    ASSERT_EQ(none.status, 200);
    EXPECT_EQ(jsonOf(none).dump(), ojson({{"default_printer", nullptr}, {"message", "Nenhuma impressora padrão configurada"}}).dump());
    const auto noPrinter = upload("/print/bmp-to-zpl", png);
    EXPECT_EQ(noPrinter.status, 400);
    EXPECT_EQ(jsonOf(noPrinter)["error"], "Nenhuma impressora padrão configurada");
    // The missing file is reported before the missing printer.
    const auto noFile = httpRequest(kHost, kAgentPort, "POST", "/print/bmp-to-zpl");
    EXPECT_EQ(noFile.status, 400);
    EXPECT_EQ(jsonOf(noFile)["error"], "Nenhum arquivo BMP fornecido");
    // Events already consumed before this point are not seen again. This waits for the event that
    // reports the default printer as gone.
    const auto noEvent = stream.waitFor([](const ojson& e) { return e["hasDefaultPrinter"] == false; });
    ASSERT_TRUE(noEvent.has_value());
    EXPECT_EQ((*noEvent)["message"], "Nenhuma impressora padrão configurada");

    // A clean shutdown of the agent must end with exit code 0.
    EXPECT_EQ(agent.terminate(), 0);
}

TEST_F(AgentPrintingTest, PrintersCommandRefusalsAndUsage)
{
    // `counter` becomes the default and `old` holds a model the catalog does not support.
    // `refusing` lets `add-network` fail its connection test.
    PrinterSimulator counter;
    ASSERT_TRUE(counter.start());
    PrinterSimulator old;
    ASSERT_TRUE(old.start());
    PrinterSimulator refusing;
    ASSERT_TRUE(refusing.start(QStringLiteral("refuse")));

    // No `--brand` is given; the later `list` output still shows ZPL as the language of this
    // printer.
    ASSERT_EQ(run({QStringLiteral("add-network"), kHost, QString::number(counter.port()), QStringLiteral("--name"), QStringLiteral("Balcão"),
                   QStringLiteral("--model"), QStringLiteral("ZT230")})
                  .exitCode,
              0);
    // A model the catalog does not support can be saved, but not chosen as the default.
    ASSERT_EQ(run({QStringLiteral("add-network"), kHost, QString::number(old.port()), QStringLiteral("--name"), QStringLiteral("Antiga"),
                   QStringLiteral("--brand"), QStringLiteral("Zebra"), QStringLiteral("--model"), QStringLiteral("TLP 2844")})
                  .exitCode,
              0);

    struct Case {
        QStringList args;
        int exitCode;
        QString errFragment;
    };
    // Usage mistakes exit with 2. Well-formed commands that cannot be carried out exit with 1.
    // Each case matches only a fragment of standard error.
    const QList<Case> cases = {
        {{}, 2, QStringLiteral("uso:")},
        {{QStringLiteral("frobnicate")}, 2, QStringLiteral("subcomando desconhecido")},
        {{QStringLiteral("add-network"), kHost}, 2, QStringLiteral("IP e PORTA")},
        {{QStringLiteral("add-network"), QStringLiteral("impressora.local"), QStringLiteral("9100")}, 2, QStringLiteral("IP inválido")},
        {{QStringLiteral("add-network"), kHost, QStringLiteral("70000")}, 2, QStringLiteral("porta inválida")},
        {{QStringLiteral("add-network"), kHost, QString::number(counter.port()), QStringLiteral("--color")}, 2, QStringLiteral("falta o valor")},
        {{QStringLiteral("add-network"), kHost, QString::number(counter.port()), QStringLiteral("--color"), QStringLiteral("azul")}, 2,
         QStringLiteral("opção inválida para add-network: --color")},
        {{QStringLiteral("add-network"), kHost, QString::number(counter.port()), QStringLiteral("--model"), QStringLiteral("ZT230"),
          QStringLiteral("--name"), QStringLiteral(" ")},
         2, QStringLiteral("--name não pode ser vazio")},
        {{QStringLiteral("add-usb"), QStringLiteral("usb://1:2"), QStringLiteral("--name"), QStringLiteral("USB"), QStringLiteral("--model")}, 2,
         QStringLiteral("falta o valor de --model")},
        {{QStringLiteral("add-usb"), QStringLiteral("usb://1:2"), QStringLiteral("--brand"), QString()}, 2, QStringLiteral("--brand não pode ser vazio")},
        {{QStringLiteral("add-usb"), QStringLiteral("usb://1:2"), QStringLiteral("--port"), QStringLiteral("1")}, 2,
         QStringLiteral("opção inválida para add-usb: --port")},
        {{QStringLiteral("add-network"), kHost, QString::number(refusing.port())}, 1,
         QStringLiteral("Não foi possível conectar à impressora em 127.0.0.1:%1.\n\nVerifique se:").arg(refusing.port())},
        {{QStringLiteral("set-default"), QStringLiteral("10.9.9.9:9100")}, 1, QStringLiteral("Nenhuma impressora salva com o endereço 10.9.9.9:9100")},
        {{QStringLiteral("set-default"), old.address()}, 1, QStringLiteral("não é compatível")},
        {{QStringLiteral("set-default")}, 2, QStringLiteral("ENDEREÇO")},
        {{QStringLiteral("remove"), QStringLiteral("10.9.9.9:9100")}, 1, QStringLiteral("Nenhuma impressora salva")},
        {{QStringLiteral("list"), QStringLiteral("--yaml")}, 2, QStringLiteral("opção inválida")},
    };
    for (const Case& c : cases) {
        // Labels any failure inside the loop with the arguments of the case that failed.
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const auto r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.errFragment)) << r.err.toStdString();
    }

    const auto chosen = run({QStringLiteral("set-default"), counter.address()});
    ASSERT_EQ(chosen.exitCode, 0) << chosen.err.toStdString();
    EXPECT_TRUE(chosen.out.contains(QStringLiteral("Impressora padrão definida: Balcão")));
    const auto removeDefault = run({QStringLiteral("remove"), counter.address()});
    // Removing the default printer is refused with exit code 1, so `counter` stays saved.
    EXPECT_EQ(removeDefault.exitCode, 1);
    EXPECT_TRUE(removeDefault.err.contains(QStringLiteral("A impressora padrão não pode ser removida")));

    // list --json: standard output carries the document alone.
    const auto listed = run({QStringLiteral("list"), QStringLiteral("--json")});
    ASSERT_EQ(listed.exitCode, 0);
    // Parsing would throw if anything other than the JSON document reached standard output.
    const ojson doc = ojson::parse(listed.out.toStdString());
    // What the services report meanwhile goes to standard error, not away.
    EXPECT_TRUE(listed.err.contains(QStringLiteral("Impressora padrão carregada das preferências: Balcão")))
        << listed.err.toStdString();
    EXPECT_EQ(doc["defaultPrinter"]["name"], "Balcão");
    EXPECT_EQ(doc["defaultPrinter"]["language"], "ZPL");
    // Two printers are listed, in the order they were added. The `add-network` case for `refusing`
    // failed, so it was never saved.
    ASSERT_EQ(doc["savedPrinters"].size(), 2u);
    EXPECT_EQ(doc["savedPrinters"][1]["model"], "TLP 2844");
    const auto plain = run({QStringLiteral("list")});
    // In plain output, `* ` marks the default printer and the fields are tab-separated.
    EXPECT_TRUE(plain.out.startsWith(QStringLiteral("* ") + counter.address() + QStringLiteral("\tnetwork\tBalcão\tZT230\t")))
        << plain.out.toStdString();

    const auto removed = run({QStringLiteral("remove"), old.address()});
    EXPECT_EQ(removed.exitCode, 0) << removed.err.toStdString();
    // After `old` is removed, only the default printer remains.
    const auto after = ojson::parse(run({QStringLiteral("list"), QStringLiteral("--json")}).out.toStdString());
    ASSERT_EQ(after["savedPrinters"].size(), 1u);
    EXPECT_EQ(after["savedPrinters"][0]["name"], "Balcão");
}

TEST(DefaultPort, AddressWithoutPortPrintsAndIsTestedOnPort9100)
{
    // Resets the settings store, clears it, then resets the printer service, so no default printer
    // from an earlier test remains in this process.
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    PrinterService::resetInstance();
    PrinterSimulator sim;
    // The simulator must get port 9100 itself; the test fails at once if another program holds
    // that port.
    ASSERT_TRUE(sim.start(QStringLiteral("accept"), 9100)) << sim.output().toStdString();
    PrinterDevice p;
    p.name = QStringLiteral("Zebra ZT230");
    // The address has no port, so both the connection test and the print below must reach the
    // simulator on 9100.
    p.address = QStringLiteral("127.0.0.1");
    p.type = PrinterType::network;
    p.model = QStringLiteral("ZT230");
    auto& service = PrinterService::instance();
    ASSERT_TRUE(service.setDefaultPrinter(p));
    // `QCoro::waitFor` runs an event loop until the task finishes, so the asynchronous socket work
    // can complete on this thread.
    EXPECT_TRUE(QCoro::waitFor(service.testPrinterConnection(p)));
    ASSERT_TRUE(QCoro::waitFor(service.printData(QByteArrayLiteral("^XA^FDporta padrão^FS^XZ"))));
    ASSERT_TRUE(sim.waitForJobs(1));
    // Exactly one job must arrive, carrying exactly the bytes that were passed to `printData`.
    EXPECT_EQ(sim.jobs(), QList<QByteArray>{QByteArrayLiteral("^XA^FDporta padrão^FS^XZ")});
}
