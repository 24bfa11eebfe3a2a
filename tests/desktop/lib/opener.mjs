// A stand-in for the desktop's file manager: the program opens a folder with xdg-open, found on
// PATH; this one writes down each folder it is asked to show.
import fs from 'node:fs';
import path from 'node:path';

export function installFakeOpener(home) {
  const bin = path.join(home, 'bin');
  const shown = path.join(home, 'shown.txt');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${shown}'\n`, { mode: 0o755 });
  return {
    bin,
    shown: () => (fs.existsSync(shown) ? fs.readFileSync(shown, 'utf8').split('\n').filter(Boolean) : []),
  };
}
