'use strict';

// Chromium runs this as a service worker and loads the shared part here;
// Firefox lists both files as background scripts.
if (typeof VextoroLink === 'undefined') importScripts('link.js');

const api = globalThis.browser ?? globalThis.chrome;

api.runtime.onInstalled.addListener(() => {
  api.contextMenus.create({id: 'vextoro-link', title: 'Download with Vextoro', contexts: ['link']});
  api.contextMenus.create({id: 'vextoro-media', title: 'Download with Vextoro', contexts: ['image', 'video', 'audio']});
});

api.contextMenus.onClicked.addListener((info) => {
  VextoroLink.menuClicked(info).catch((error) => console.error(`Vextoro: ${error.message}`));
});

if (api.downloads.onDeterminingFilename) {
  // Chromium asks for the file name before it writes the file: the download
  // waits here until Vextoro has it (then it is cancelled) or has refused it.
  api.downloads.onDeterminingFilename.addListener((item, suggest) => {
    let released = false;
    const hold = {
      pause: async () => {},
      release: () => {
        if (!released) suggest();
        released = true;
      },
    };
    VextoroLink.takeOver(item, VextoroLink.baseName(item.filename), hold).catch(() => hold.release());
    return true;  // suggest() comes later
  });
} else {
  api.downloads.onCreated.addListener((item) => {
    VextoroLink.takeOver(item, VextoroLink.baseName(item.filename)).catch(() => {});
  });
}
