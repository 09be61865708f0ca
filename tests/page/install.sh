#!/usr/bin/env bash
# Installs what the page's browser tests need when it is missing: Debian's
# Chromium, WebKitGTK for Python, Xvfb and ImageMagick (screenshots of a real
# window), and the locked playwright-core beside this script. Run as root on
# Debian 12.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

missing=()
[ -x /usr/bin/chromium ] || missing+=(chromium)
command -v import >/dev/null 2>&1 || missing+=(imagemagick)
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
command -v xvfb-run >/dev/null 2>&1 || missing+=(xvfb)
# WebKitGTK, the engine of the editor's web view on Linux, for the WebKit test.
/usr/bin/python3 -c "import gi; gi.require_version('WebKit2', '4.0')" >/dev/null 2>&1 \
    || missing+=(python3-gi gir1.2-webkit2-4.0)
if [ "${#missing[@]}" -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ ! -f "$here/node_modules/playwright-core/package.json" ]; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi
