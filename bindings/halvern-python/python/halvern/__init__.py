"""Halvern: run command-line programs inside an operating-system sandbox under a TOML policy.

Everything lives in the native extension ``halvern._halvern``; this package re-exports it.
"""

from ._halvern import *  # noqa: F401,F403
from ._halvern import __all__  # noqa: F401
