pragma Singleton
import QtQuick

// Shared look-and-feel tokens: spacing, text, buttons, cards and chips.
QtObject {
    readonly property string fontFamily: "Inter"
    readonly property string iconFamily: "Material Icons"

    // Spacing
    readonly property int spacerXS: 4
    readonly property int spacerSM: 8
    readonly property int spacerMD: 12
    readonly property int spacerLG: 16
    readonly property int spacerXL: 20
    readonly property int paddingLG: 16
    readonly property int paddingXXL: 24

    // Text colours
    readonly property color textPrimary: "#0F172A"
    readonly property color textSecondary: "#64748B"
    readonly property color textCaption: "#94A3B8"

    // Surfaces
    readonly property color chipBackground: "#F8FAFC"
    readonly property color chipOutline: "#F1F5F9"
    readonly property color cardBorder: "#E2E8F0"
    readonly property color divider: "#E2E8F0"

    // Buttons
    readonly property color primary: "#1E293B"
    readonly property color success: "#10B981"
    readonly property color error: "#EF4444"
}
