#!/usr/bin/env bash
# Runs the page's browser tests (installing what they need first); ctest calls
# it with the folder for the screenshots.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/install.sh"
export SONIVANE_PAGE_SHOTS="${1:-${SONIVANE_PAGE_SHOTS:-}}"
cd "$here"
exec node --test --test-concurrency=1 words.test.js shell.test.js chain.test.js output.test.js conversation.test.js compare.test.js picker.test.js webkit.test.js
