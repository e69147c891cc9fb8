pragma Singleton
import QtQuick

// The look and feel shared by every screen: spacing, text styles, colours, buttons, cards
// and chips. Screens take sizes and colours from here and nowhere else, so a change of
// style is one edit. Colours come from 32-bit ARGB values (0xFFRRGGBB → "#RRGGBB").
QtObject {
    id: theme

    readonly property string fontFamily: "Inter"
    readonly property string iconFamily: "Material Icons"

    // A colour at the given opacity (a tint of it, or a badge behind white text).
    function withAlpha(c, alpha) { return Qt.rgba(c.r, c.g, c.b, alpha) }

    // Palette.
    readonly property QtObject colors: QtObject {
        readonly property color white: "#FFFFFF"
        readonly property color slate900: "#0F172A"
        readonly property color slate800: "#1E293B"
        readonly property color slate500: "#64748B"
        readonly property color slate400: "#94A3B8"
        readonly property color slate300: "#CBD5E1"
        readonly property color slate200: "#E2E8F0"
        readonly property color slate100: "#F1F5F9"
        readonly property color slate50: "#F8FAFC"
        readonly property color emerald: "#10B981"
        readonly property color emeraldSoft: "#ECFDF5"
        readonly property color red: "#EF4444"
        readonly property color redSoft: "#FEF2F2"
        readonly property color amber: "#F59E0B"
        readonly property color blue: "#3B82F6"
        readonly property color orange: "#F97316"
        readonly property color snackBar: "#323232"
        // The colour every shadow is drawn in (0xFF0F172A at a given opacity).
        readonly property color shadow: "#0F172A"
        readonly property color scrim: "#660F172A"
    }

    // Chips and boxes in light tints with a darker text of the same hue (cluster roles and
    // peers, information boxes), and the cluster card's node icons.
    readonly property QtObject tints: QtObject {
        readonly property color greenBackground: "#DCFCE7"
        readonly property color greenText: "#166534"
        readonly property color blueBackground: "#DBEAFE"
        readonly property color blueText: "#1E40AF"
        readonly property color blueBox: "#EFF6FF"
        readonly property color blueBorder: "#BFDBFE"
        readonly property color redBackground: "#FEE2E2"
        readonly property color redText: "#991B1B"
        readonly property color amberBackground: "#FEF3C7"
        readonly property color amberText: "#92400E"
        readonly property color leaderIcon: "#B45309"
        readonly property color nodeIcon: "#334155"
    }

    // AppLayout: vertical gaps (spacer*), horizontal gaps (hSpacer*) and paddings.
    readonly property QtObject layout: QtObject {
        readonly property int spacerXS: 4
        readonly property int spacerSM: 8
        readonly property int spacerMD: 12
        readonly property int spacerLG: 16
        readonly property int spacerXL: 20
        readonly property int hSpacerXS: 4
        readonly property int hSpacerSM: 8
        readonly property int hSpacerMD: 12
        readonly property int hSpacerLG: 16
        readonly property int paddingLG: 16
        readonly property int paddingXXL: 24
        // Frame measures.
        readonly property int headerHeight: 64
        readonly property int headerButton: 40
        readonly property int pageMargin: 16
        readonly property int contentMaxWidth: 960
        readonly property int minWindowWidth: 800
        readonly property int minWindowHeight: 600
        readonly property int radiusSM: 6
        readonly property int radiusMD: 10
    }

    // AppTextStyles, all in Inter: size (logical pixels), weight and colour.
    readonly property QtObject text: QtObject {
        readonly property QtObject h3: QtObject {
            readonly property int size: 24
            readonly property int weight: Font.DemiBold
            readonly property color color: theme.colors.slate900
        }
        readonly property QtObject bodyLarge: QtObject {
            readonly property int size: 18
            readonly property int weight: Font.Normal
            readonly property color color: theme.colors.slate900
        }
        readonly property QtObject body: QtObject {
            readonly property int size: 16
            readonly property int weight: Font.Normal
            readonly property color color: theme.colors.slate900
        }
        readonly property QtObject bodySmall: QtObject {
            readonly property int size: 15
            readonly property int weight: Font.Normal
            readonly property color color: theme.colors.slate500
        }
        readonly property QtObject caption: QtObject {
            readonly property int size: 14
            readonly property int weight: Font.Normal
            readonly property color color: theme.colors.slate400
        }
        readonly property QtObject captionSmall: QtObject {
            readonly property int size: 12
            readonly property int weight: Font.Normal
            readonly property color color: theme.colors.slate400
        }
    }

    // AppButtonStyles: raised buttons, 16 × 12 padding, corner radius 10.
    readonly property QtObject buttons: QtObject {
        readonly property int paddingH: 16
        readonly property int paddingV: 12
        readonly property int radius: 10
        readonly property int iconSize: 18
        readonly property QtObject primary: QtObject {
            readonly property color background: theme.colors.slate800
            readonly property color foreground: theme.colors.white
            readonly property int elevation: 1
            readonly property color border: "transparent"
        }
        readonly property QtObject secondary: QtObject {
            readonly property color background: theme.colors.slate50
            readonly property color foreground: theme.colors.slate900
            readonly property int elevation: 0
            readonly property color border: theme.colors.slate100
        }
        readonly property QtObject success: QtObject {
            readonly property color background: theme.colors.emerald
            readonly property color foreground: theme.colors.white
            readonly property int elevation: 1
            readonly property color border: "transparent"
        }
        readonly property QtObject error: QtObject {
            readonly property color background: theme.colors.red
            readonly property color foreground: theme.colors.white
            readonly property int elevation: 1
            readonly property color border: "transparent"
        }
        function style(variant) {
            switch (variant) {
            case "secondary": return secondary
            case "success": return success
            case "error": return error
            default: return primary
            }
        }
    }

    // AppCardStyles: white, corner radius 12; shadows as (opacity, dx, dy, blur) of the
    // shadow colour.
    readonly property QtObject cards: QtObject {
        readonly property int radius: 12
        readonly property color background: theme.colors.white
        readonly property QtObject standard: QtObject {
            readonly property color border: theme.colors.slate200
            readonly property real borderWidth: 1
            readonly property var shadows: [
                { opacity: 0.05, dx: 0, dy: 1, blur: 6 },
                { opacity: 0.10, dx: 0, dy: 4, blur: 15 }
            ]
        }
        readonly property QtObject bordered: QtObject {
            readonly property color border: theme.colors.slate300
            readonly property real borderWidth: 1
            readonly property var shadows: []
        }
        readonly property QtObject elevated: QtObject {
            readonly property color border: "transparent"
            readonly property real borderWidth: 0
            readonly property var shadows: [
                { opacity: 0.10, dx: 0, dy: 4, blur: 10 },
                { opacity: 0.06, dx: 0, dy: 10, blur: 25 }
            ]
        }
        function style(variant) {
            switch (variant) {
            case "bordered": return bordered
            case "elevated": return elevated
            default: return standard
            }
        }
    }

    // AppChipStyles: pills on slate-50 with a slate-100 outline.
    readonly property QtObject chips: QtObject {
        readonly property color background: theme.colors.slate50
        readonly property color outline: theme.colors.slate100
        readonly property QtObject standard: QtObject {
            readonly property int textSize: 12
            readonly property int weight: Font.DemiBold
            readonly property color color: theme.colors.slate500
            readonly property int paddingH: 8
            readonly property int paddingV: 2
            readonly property int gapBefore: 6
            readonly property int gapAfter: 4
            readonly property real outlineWidth: 1
        }
        readonly property QtObject version: QtObject {
            readonly property string text: "v1.0.2"
            readonly property int textSize: theme.text.bodySmall.size
            readonly property int weight: Font.DemiBold
            readonly property color color: theme.colors.slate500
            readonly property int paddingH: 12
            readonly property int paddingV: 2
            readonly property int gapBefore: 6
            readonly property int gapAfter: 8
            readonly property real outlineWidth: 1.2
        }
    }

    // Notices: how long a toast and a snack bar stay up, where toasts sit, their width.
    readonly property QtObject notices: QtObject {
        readonly property int toastDuration: 4000
        readonly property int snackBarDuration: 4000
        readonly property int toastWidth: 400
        readonly property int snackBarBottom: 24
    }
}
