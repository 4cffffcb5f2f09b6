#pragma once
// Puts the process under German number conventions for the life of the object, as a
// German desktop does once the GUI library has adopted the user's locale: the C++
// global locale reads and writes "12,5", and so does the C library when a German
// locale is installed (glibc: de_DE; Windows and Wine: "German").
#include <clocale>
#include <locale>
#include <string>

namespace kx::testkit {

class GermanNumbers {
 public:
  GermanNumbers() : cxx_(std::locale()), c_(std::setlocale(LC_ALL, nullptr)) {
    std::locale::global(std::locale(std::locale::classic(), new Comma));
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "German_Germany.1252", "German"}) {
      if (std::setlocale(LC_NUMERIC, name)) {
        c_library_ = std::localeconv()->decimal_point == std::string(",");
        if (c_library_) break;
      }
    }
  }
  ~GermanNumbers() {
    std::locale::global(cxx_);  // a named locale sets the C library's too, so this comes first
    std::setlocale(LC_ALL, c_.c_str());
  }
  GermanNumbers(const GermanNumbers&) = delete;
  GermanNumbers& operator=(const GermanNumbers&) = delete;

  // Whether strtod and printf use the comma too; false where no German locale is installed.
  bool c_library() const { return c_library_; }

 private:
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  std::locale cxx_;
  std::string c_;
  bool c_library_ = false;
};

}  // namespace kx::testkit
