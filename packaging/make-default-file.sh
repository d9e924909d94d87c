#!/bin/sh
# Writes /etc/default/marlquist: the ARGS line the service passes to the program, with the
# program's own flag help as comments.
set -eu
bin=$1
echo "# Set the command-line arguments to pass to the marlquist service."
echo "# The configuration file is /etc/halvorn/marlquist.yaml unless --config says otherwise."
echo "# Example: ARGS=\"--stat_url=http://127.0.0.1:8080/stat --use_ratelimit\""
echo "ARGS=\"\""
echo "#"
echo "# marlquist supports the following options:"
echo "#"
COLUMNS=90 "$bin" --help 2>&1 | sed -e 's/^/#  /' -e 's/[[:space:]]*$//'
