#include "printers/printer_code.h"

#include <QRegularExpression>

#include <array>

namespace printercode {

namespace {

bool startsLine(const QByteArray& bytes, qsizetype at)
{
    return at == 0 || bytes[at - 1] == '\n' || bytes[at - 1] == '\r';
}

bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isZpl(const QByteArray& bytes)
{
    // ZPL commands are not case sensitive.
    const qsizetype open = bytes.indexOf("^XA") >= 0 ? bytes.indexOf("^XA") : bytes.indexOf("^xa");
    if (open < 0)
        return false;
    return bytes.indexOf("^XZ", open) >= 0 || bytes.indexOf("^xz", open) >= 0;
}

bool isPpla(const QByteArray& bytes)
{
    if (!bytes.isEmpty() && (bytes[0] == '\x01' || bytes[0] == '\x02'))
        return true;
    for (qsizetype at = bytes.indexOf('\x02'); at >= 0; at = bytes.indexOf('\x02', at + 1))
        if (startsLine(bytes, at) && at + 1 < bytes.size() && isLetter(bytes[at + 1]))
            return true;
    return false;
}

bool isEpl(const QByteArray& bytes)
{
    bool clears = false;
    bool prints = false;
    for (QByteArray line : bytes.split('\n')) {
        line = line.trimmed();
        if (line == "N")
            clears = true;
        else if (line.size() >= 2 && line[0] == 'P' && line[1] >= '0' && line[1] <= '9')
            prints = true;
    }
    return clears && prints;
}

} // namespace

QString languageName(Language language)
{
    switch (language) {
    case Language::zpl:
        return QStringLiteral("ZPL");
    case Language::ppla:
        return QStringLiteral("PPLA");
    case Language::epl:
        return QStringLiteral("EPL");
    case Language::unknown:
        break;
    }
    return QStringLiteral("desconhecida");
}

Language detect(const QByteArray& bytes)
{
    if (isZpl(bytes))
        return Language::zpl;
    if (isPpla(bytes))
        return Language::ppla;
    if (isEpl(bytes))
        return Language::epl;
    return Language::unknown;
}

std::optional<Mismatch> languageMismatch(const QByteArray& bytes, const std::optional<QString>& printerLanguage)
{
    if (!printerLanguage || printerLanguage->trimmed().isEmpty())
        return std::nullopt;
    const QString upper = printerLanguage->toUpper();
    // Catalog texts list every language a model takes: "ZPL/EPL", "PPLA/PPLB/EPL/ZPL".
    const bool zpl = upper.contains(QLatin1String("ZPL"));
    const bool ppla = upper.contains(QLatin1String("PPLA"));
    const bool epl = upper.contains(QLatin1String("EPL"));
    if (!zpl && !ppla && !epl)
        return std::nullopt; // a language this check does not know: nothing to say
    const Language data = detect(bytes);
    const bool takes = (data == Language::zpl && zpl) || (data == Language::ppla && ppla) || (data == Language::epl && epl);
    if (data == Language::unknown || takes)
        return std::nullopt;
    return Mismatch{data, *printerLanguage};
}

// Commands that change the printer rather than print on it. A web page sending labels has
// no business with any of them; they are looked for in the whole data, also after the first
// format, because a printer executes everything it receives.
//
// ZPL II Programming Guide, "ZPL Commands" (commands are not case sensitive):
//   ^NB ^NC ^ND ^NI ^NN ^NP ^NS ^NT ^NW   network settings: print server boot, primary
//                                          device, IP/mask/gateway, SNMP, SMTP, web timeout
//   ^WA ^WE ^WI ^WL ^WP ^WR ^WS ^WX        wireless settings: antenna, WEP, wireless IP,
//                                          LEAP, password, rate, ESSID, supplicant
//   ^JU                                    Configuration Update: save, reload or restore
//                                          the factory configuration
//   ~JR                                    Power On Reset
//   ^KP                                    Define Printer Password
//   ^CC ~CC ^CT ~CT                        change the command prefixes; after them every
//                                          command above could be written unseen
// ZPL II Programming Guide, "SGD Printer Commands":
//   ! U1 setvar / ! U1 do (also "! U")     set any setting (ip.*, wlan.*, device.*) and run
//                                          device operations: reset, restore defaults,
//                                          firmware download
// EPL2 Programming Guide, "EPL Commands":
//   ^default                               set the printer to its factory defaults
//   ^@                                     reset the printer
// DPL/PPLA Programming Guide, "System-Level Commands":
//   SOH #                                  reset the printer
//   STX K...                               extended system commands: configuration set,
//                                          memory configuration, stored settings
std::optional<ConfigCommand> findConfigCommand(const QByteArray& bytes)
{
    struct Rule {
        const char* pattern;
        const char* description;
    };
    static const std::array<Rule, 11> rules{{
        {R"(\^N[BCDINPSTW])", "altera as configurações de rede da impressora"},
        {R"(\^W[AEILPRSX])", "altera as configurações de rede sem fio da impressora"},
        {R"(\^JU)", "grava ou restaura a configuração da impressora"},
        {R"(~JR)", "reinicia a impressora"},
        {R"(\^KP)", "define a senha da impressora"},
        {R"([\^~]C[CT])", "troca o prefixo dos comandos da impressora"},
        {R"(!\s*U1?\s+(setvar|do)\b)", "altera configurações ou executa operações do dispositivo (SGD)"},
        {R"((^|[\r\n])\^default)", "restaura a configuração de fábrica da impressora"},
        {R"((^|[\r\n])\^@)", "reinicia a impressora"},
        {R"(\x01#)", "reinicia a impressora"},
        {R"(\x02K)", "altera a configuração gravada na impressora"},
    }};
    static const auto compiled = [] {
        std::array<QRegularExpression, rules.size()> out;
        for (std::size_t i = 0; i < rules.size(); ++i)
            out[i] = QRegularExpression(QString::fromLatin1(rules[i].pattern), QRegularExpression::CaseInsensitiveOption);
        return out;
    }();
    // Every byte as one character: binary graphics in between stay where they are and
    // cannot hide a command by breaking a UTF-8 sequence.
    const QString text = QString::fromLatin1(bytes);
    std::optional<qsizetype> first;
    std::optional<ConfigCommand> found;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const QRegularExpressionMatch match = compiled[i].match(text);
        if (!match.hasMatch())
            continue;
        QString command = match.captured(0).trimmed();
        qsizetype at = match.capturedStart(0);
        if (command.startsWith(QLatin1Char('\x01')))
            command = QStringLiteral("SOH #");
        else if (command.startsWith(QLatin1Char('\x02')))
            command = QStringLiteral("STX K");
        else if (command.startsWith(QLatin1Char('!')))
            command = QStringLiteral("! U1 ") + match.captured(1).toLower();
        else
            command = command.toUpper().replace(QStringLiteral("^DEFAULT"), QStringLiteral("^default"));
        // The one that comes first in the data is named.
        if (!first || at < *first) {
            first = at;
            found = ConfigCommand{command, QString::fromUtf8(rules[i].description)};
        }
    }
    return found;
}

} // namespace printercode
