// The FTP path of the download driver.
#include "app/Unit1.h"

namespace app {

void TForm1::DownloadFtp(const QByteArray&) {
  RecordText("FTP downloads are not available yet.");
  FinishItem();
}

}  // namespace app
