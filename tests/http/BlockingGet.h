#pragma once

#include <QByteArray>

#include <string>

#include "http/HttpProt.h"

namespace http {

// A blocking Get of url: 0, or the code of the EHttpException it raised,
// whose text goes to *text when one is given.
inline int BlockingGet(THttpCli& cli, const QByteArray& url, std::string* text = nullptr) {
  cli.SetURL(url);
  try {
    cli.Get();
  } catch (const EHttpException& e) {
    if (text) *text = e.what();
    return e.ErrorCode();
  }
  return 0;
}

}  // namespace http
