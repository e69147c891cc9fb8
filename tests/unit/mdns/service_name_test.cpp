#include "mdns/mdns_coordinator_service.h"

#include <gtest/gtest.h>

namespace {

TEST(MdnsServiceName, SanitisesAndCutsToFifteenCharacters)
{
    struct Case {
        QString input;
        QString expected;
    };
    const Case cases[] = {
        {QStringLiteral("bv-DESKTOP-ABC12"), QStringLiteral("bv-DESKTOP-ABC1")},
        {QStringLiteral("bv-minha-maquina"), QStringLiteral("bv-minha-maquin")},
        {QStringLiteral("bv-Sala.Térreo"), QStringLiteral("bv-Sala-T-rreo")},
        {QStringLiteral("bv-caixa_02"), QStringLiteral("bv-caixa-02")},
        {QStringLiteral("bv-"), QStringLiteral("bv")},
        {QStringLiteral("bv-host-"), QStringLiteral("bv-host")},
        {QStringLiteral("--bv--x--"), QStringLiteral("bv--x")},
        // Trimming comes before the cut, so a dash at the cut stays.
        {QStringLiteral("bv-workstation-01"), QStringLiteral("bv-workstation-")},
        // Each UTF-16 unit outside the allowed set is one dash (an emoji is two).
        {QString::fromUtf8("bv-\xF0\x9F\x98\x80x"), QStringLiteral("bv---x")},
        {QStringLiteral("ÁÉÍ"), QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sanitizeMdnsServiceName(c.input), c.expected) << c.input.toStdString();
}

} // namespace
