#pragma once

#include "settings/settings_store.h"

// The settings store's reports as application-log lines in category "settings" (warnings
// and errors with their detail; errors also reach the error log). The application core
// installs it as the store's log hook: the store sits below logging.
void reportSettingsStoreToAppLog(SettingsStore::LogLevel level, const QString& message, const std::optional<QString>& error);
