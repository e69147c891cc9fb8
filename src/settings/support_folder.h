#pragma once

#include <QString>

// Vendor folder name between the base folder and "brevindo".
inline constexpr const char* kVendorFolder = "br.com.brevindo";

// The application-support folder: $APPDATA/<vendor>/brevindo when APPDATA is set and
// usable, else the platform's per-user data folder + /<vendor>/brevindo. Created
// (with parents) when missing.
QString supportFolder();
