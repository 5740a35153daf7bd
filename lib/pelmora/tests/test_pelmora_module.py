"""The pelmora module's surface and its claim functions (no token store needed here)."""
import base64
import inspect
import json

import pytest

import pelmora

FUNCTIONS = [
    ("save_tokens", "(access_token, refresh_token, expires_at=None)"),
    ("load_tokens", "()"),
    ("reload_from_disk", "()"),
    ("clear_tokens", "()"),
    ("is_authenticated", "()"),
    ("get_access_token", "()"),
    ("get_refresh_token", "()"),
    ("get_user_claims", "()"),
    ("validate_token_claims", "(token)"),
    ("extract_token_expiry", "(token)"),
    ("is_token_expired", "()"),
    ("get_token_expiry", "()"),
]


def token(payload, raw=False):
    body = payload if raw else json.dumps(payload)
    b64 = base64.urlsafe_b64encode(body.encode()).rstrip(b"=").decode()
    return f"eyJhbGciOiJIUzI1NiJ9.{b64}.c2ln"


def test_module_holds_the_two_classes_then_the_twelve_functions_in_order():
    names = [n for n in vars(pelmora) if not n.startswith("__")]
    assert names == ["TokenData", "UserClaims"] + [f for f, _ in FUNCTIONS]
    assert not hasattr(pelmora, "__all__")
    for name, signature in FUNCTIONS:
        fn = getattr(pelmora, name)
        assert fn.__text_signature__ == signature, name
        assert fn.__doc__ is None, name
    assert str(inspect.signature(pelmora.save_tokens)) == "(access_token, refresh_token, expires_at=None)"
    assert pelmora.UserClaims.to_dict.__text_signature__ == "($self)"


@pytest.mark.parametrize("cls", ["TokenData", "UserClaims"])
def test_classes_are_sealed_plain_objects(cls):
    c = getattr(pelmora, cls)
    assert c.__bases__ == (object,)
    assert c.__doc__ is None
    assert c.__module__ == "pelmora"
    with pytest.raises(TypeError, match="cannot create"):
        c()
    with pytest.raises(TypeError, match="not safe"):
        object.__new__(c)
    with pytest.raises(TypeError):
        type("Sub", (c,), {})


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda: pelmora.validate_token_claims(1), "token"),
        (lambda: pelmora.validate_token_claims(token=b"a.b.c"), "token"),
        (lambda: pelmora.extract_token_expiry(None), "token"),
        (lambda: pelmora.validate_token_claims(), "token"),
        (lambda: pelmora.extract_token_expiry(tok="x"), "tok"),
        (lambda: pelmora.save_tokens(1, "r"), "access_token"),
        (lambda: pelmora.save_tokens("a", refresh_token=2), "refresh_token"),
        (lambda: pelmora.save_tokens("a", "r", 3), "expires_at"),
        (lambda: pelmora.save_tokens("a"), "refresh_token"),
        (lambda: pelmora.save_tokens("a", "r", expires_at=1.5), "expires_at"),
        (lambda: pelmora.save_tokens("a", "r", access_token="a"), "access_token"),
        (lambda: pelmora.save_tokens("a", "r", None, None), None),
        (lambda: pelmora.load_tokens(1), None),
        (lambda: pelmora.is_token_expired(x=1), None),
    ],
)
def test_wrong_arguments_raise_type_error_naming_the_parameter(call, param):
    with pytest.raises(TypeError) as err:
        call()
    if param:
        assert f"'{param}'" in str(err.value)


def test_validate_token_claims_reads_typed_claims():
    t = token({"sub": "u-1", "email": "a@b.c", "org_id": "o", "permission_role": "admin",
               "exp": 4102444800, "iat": -5, "extra": {"any": [1, None]}})
    c = pelmora.validate_token_claims(t)
    assert (c.sub, c.email, c.org_id, c.permission_role, c.exp, c.iat) == (
        "u-1", "a@b.c", "o", "admin", 4102444800, -5)
    assert list(c.to_dict().items()) == [("sub", "u-1"), ("email", "a@b.c"), ("org_id", "o"),
                                         ("permission_role", "admin"), ("exp", 4102444800), ("iat", -5)]
    assert repr(c) == 'UserClaims(sub=Some("u-1"), email=Some("a@b.c"), org_id=Some("o"), permission_role=Some("admin"))'
    with pytest.raises(AttributeError):
        c.sub = "other"
    other = pelmora.validate_token_claims(t)
    assert other is not c and other.to_dict() == c.to_dict()
    assert c.to_dict() is not c.to_dict()


@pytest.mark.parametrize(
    "payload, keys, shown",
    [
        ({"email": "e", "iat": 7}, ["email", "iat"], "UserClaims(sub=None, email=Some(\"e\"), org_id=None, permission_role=None)"),
        ({"sub": 'a"b\\c\n\u0301'}, ["sub"], 'UserClaims(sub=Some("a\\"b\\\\c\\n\\u{301}"), email=None, org_id=None, permission_role=None)'),
        ({"sub": "x", "org_id": None}, ["sub"], 'UserClaims(sub=Some("x"), email=None, org_id=None, permission_role=None)'),
    ],
)
def test_to_dict_has_present_claims_only_and_repr_shows_four(payload, keys, shown):
    c = pelmora.validate_token_claims(token(payload))
    assert list(c.to_dict()) == keys
    assert repr(c) == shown


@pytest.mark.parametrize(
    "tok",
    [
        "nodots",
        "a.b",
        "a.b.c.d",
        "a..c",
        token({"org_id": "o", "exp": 5}),                # no sub or email
        token({"sub": "u", "exp": 1700000000.0}),         # a fraction spoils every claim
        token({"sub": "u", "exp": 2 ** 63}),
        token({"sub": 5}),
        token('{"sub":"u","sub":"v"}', raw=True),
        token('{"sub":"u"} trailing', raw=True),
        token("[1]", raw=True),
        "h." + base64.urlsafe_b64encode(b'{"sub":"u"}').decode() + ".s",  # padded
    ],
)
def test_bad_tokens_give_none(tok):
    assert pelmora.validate_token_claims(tok) is None


@pytest.mark.parametrize(
    "payload, expiry",
    [
        ({"exp": 0}, "1970-01-01T00:00:00+00:00"),
        ({"exp": -86401}, "1969-12-30T23:59:59+00:00"),
        ({"exp": 1700000000, "sub": "u"}, "2023-11-14T22:13:20+00:00"),
        ({"exp": 253402300800}, "+10000-01-01T00:00:00+00:00"),
        ({"org_id": "o", "exp": 60}, "1970-01-01T00:01:00+00:00"),
        ({"exp": 2 ** 62}, None),
        ({"exp": 1.0}, None),
        ({"sub": "u"}, None),
    ],
)
def test_extract_token_expiry(payload, expiry):
    assert pelmora.extract_token_expiry(token(payload)) == expiry
    assert pelmora.extract_token_expiry(token=token(payload)) == expiry
