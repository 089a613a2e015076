"""Prints what building the package needs, for a build without pip's build
isolation: `static` gives pyproject.toml's build-system requirements,
`dynamic` what the build backend asks for on this machine (CMake and Ninja
when the ones on the PATH are missing or too old); run it from the project
folder."""

import sys

try:
    import tomllib
except ImportError:  # Python 3.10: pip carries the same parser
    from pip._vendor import tomli as tomllib


def static() -> list[str]:
    with open("pyproject.toml", "rb") as file:
        return tomllib.load(file)["build-system"]["requires"]


def dynamic() -> list[str]:
    from scikit_build_core.build import get_requires_for_build_wheel

    return get_requires_for_build_wheel()


if __name__ == "__main__":
    for requirement in {"static": static, "dynamic": dynamic}[sys.argv[1]]():
        print(requirement)
