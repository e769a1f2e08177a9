'use strict';

const storage = (globalThis.browser ?? globalThis.chrome).storage.local;
const fields = {
  takeOver: document.getElementById('takeOver'),
  minSizeMiB: document.getElementById('minSizeMiB'),
  fileTypes: document.getElementById('fileTypes'),
};

function show(options) {
  fields.takeOver.checked = options.takeOver;
  fields.minSizeMiB.value = String(options.minSizeMiB);
  fields.fileTypes.value = options.fileTypes;
  document.getElementById('takeOverOptions').disabled = !options.takeOver;
}

async function save() {
  const minSize = Number(fields.minSizeMiB.value);
  const options = {
    takeOver: fields.takeOver.checked,
    minSizeMiB: Number.isFinite(minSize) && minSize >= 0 ? minSize : VextoroLink.DEFAULTS.minSizeMiB,
    fileTypes: fields.fileTypes.value,
  };
  await storage.set(options);
  show(options);
  document.body.dataset.saved = 'yes';
}

for (const field of Object.values(fields)) field.addEventListener('change', save);
VextoroLink.settings().then(show);
