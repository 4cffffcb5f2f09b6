#pragma once
// UTF-8 text of the program to Qt's strings and back.
#include <QString>

#include <string>

namespace kx::ui {

inline QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
inline std::string s(const QString& t) { return t.toUtf8().toStdString(); }

}  // namespace kx::ui
