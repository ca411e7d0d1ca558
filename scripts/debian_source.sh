#!/usr/bin/env bash
# debian_source.sh <package> <folder>: unpacks Debian's bookworm source
# package <package>, with Debian's patches applied, into <folder>/source,
# unless it is there already. apt finds it through a private sources list and
# lists folder inside <folder>, on the mirror that apt's own lists name, so
# the machine's apt setup is left as it was. Needs dpkg-dev (dpkg-source).
set -euo pipefail
package=$1
folder=$2
[ -d "$folder/source" ] && exit 0
apt=$folder/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$folder/download"
mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Codename: bookworm' \
  'Component: main' 'Created-By: Packages' | sort -u | head -n 1)
if [ -z "$mirror" ]; then
  echo "debian_source: apt knows no bookworm mirror (run apt-get update)" >&2
  exit 1
fi
echo "deb-src $mirror bookworm main" >"$apt/sources.list"
options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root)
log=$folder/fetch.log
if ! { apt-get "${options[@]}" update &&
       (cd "$folder/download" && apt-get "${options[@]}" source --download-only "$package/bookworm") &&
       dpkg-source -x "$folder/download/${package}_"*.dsc "$folder/source.new"; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
mv "$folder/source.new" "$folder/source"
