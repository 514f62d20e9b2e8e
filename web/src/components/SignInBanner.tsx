import { expiry_notice } from "../logic/sign_in";

interface Props {
  expired: boolean;
  expiresAt: string;
  onSignIn: () => void;
}

export function SignInBanner({ expired, expiresAt, onSignIn }: Props) {
  if (expired) {
    return (
      <div className="banner error" role="alert">
        <b>You’re signed out.</b>
        {
          " This device’s sign-in expired or was removed from your account. Your tracked time is saved — sign in again and it syncs automatically."
        }
        <div className="banner-action">
          <button type="button" className="btn ghost sm" onClick={onSignIn}>
            Sign in again
          </button>
        </div>
      </div>
    );
  }
  const notice = expiry_notice(expiresAt);
  if (notice === null) return null;
  return <div className="banner warn small">{notice}</div>;
}
