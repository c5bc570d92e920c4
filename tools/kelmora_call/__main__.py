"""python3 -m kelmora_call: what scripts/kelmora-call runs."""
import sys

from kelmora_call.cli import main

sys.exit(main(sys.argv[1:]))
